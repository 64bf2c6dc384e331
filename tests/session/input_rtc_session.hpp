// The agent's side of input_rtc_test: a session over a fake desktop, granted the mouse and the
// keyboard (not the screen: the fake desktop has no picture to stream), whose channels come from
// a real peer connection. Kept apart from the peer connection's header, since the session's
// header and the peer connection's header each declare a PeerState of their own.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "network/data_channel.hpp"

namespace vz::test {

class SessionUnderTest {
  public:
    // The pointer stands at the top-left corner of the primary screen; reports every 1 ms.
    SessionUnderTest();
    ~SessionUnderTest();

    // The data-channel callback to give the peer connection.
    void on_data_channel(std::shared_ptr<DataChannel> channel);

    std::vector<std::string> input_calls();
    std::optional<std::string> clipboard();
    void copy_here(std::string text);
    std::optional<std::string> last_clip_text();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vz::test
