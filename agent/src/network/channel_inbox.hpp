// The messages of one data channel waiting for its handler. webrtcbin's thread pushes them; the
// handler runs on the connection's strand, a few messages per turn, so that the connection's
// other channels get their turns too.
//
// It holds at most its budget, kBytes unless told (each message counted with kMessageCost more
// than its size), so a controller that sends faster than the agent acts costs a bounded amount
// of memory: what does not fit is dropped, with one log line per flood (a flood ends when the
// inbox has emptied), and the dropped handler runs in its place, once for each run of dropped
// messages, in order with the messages around it. A replaceable message (a pointer move) takes the
// place of a replaceable one waiting last, so while the handler is behind only the newest of a run
// of them is handled.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "network/data_channel.hpp"

namespace vz {

class ChannelInbox : public std::enable_shared_from_this<ChannelInbox> {
  public:
    static constexpr std::size_t kBytes = 256 * 1024;
    static constexpr std::size_t kMessageCost = 64;
    static constexpr int kMessagesPerTurn = 16;

    using Post = std::function<void(std::function<void()>)>;
    using Log = std::function<void(const std::string&)>;

    // `post` runs a turn on the strand (or drops it once the connection is closed); `log` writes
    // a line. `label` names the channel in the log. `budget` is what the waiting messages may
    // cost.
    ChannelInbox(std::string label, Post post, Log log, std::size_t budget = kBytes);

    // Any thread (webrtcbin's).
    void push(ChannelMessage message);
    void set_replaceable(std::function<bool(const ChannelMessage&)> replaceable);
    void set_dropped(std::function<void()> dropped);

    // The strand. Messages wait until a handler is set; once closed, nothing waits and no
    // handler runs any more.
    void set_handler(std::function<void(ChannelMessage)> handler);
    void close();

  private:
    struct Waiting {
        ChannelMessage message;
        bool replaceable = false;
        std::size_t cost = 0;
        bool dropped = false;  // stands for messages dropped here; costs nothing
    };

    void post_turn();  // under the mutex
    void turn();       // the strand

    const std::string label_;
    const Post post_;
    const Log log_;
    const std::size_t budget_;
    std::function<void(ChannelMessage)> handler_;  // the strand only

    std::mutex mutex_;
    std::deque<Waiting> waiting_;
    std::size_t bytes_ = 0;
    bool has_handler_ = false;
    bool turn_posted_ = false;
    bool flood_logged_ = false;
    bool closed_ = false;
    std::shared_ptr<const std::function<bool(const ChannelMessage&)>> replaceable_;
    std::shared_ptr<const std::function<void()>> dropped_;
};

}  // namespace vz
