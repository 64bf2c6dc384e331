// Everything one answered session shares: the permissions granted, the stream settings, the
// platform's screens, capture, input and clipboard, the control channel once open, and the frame
// streams it runs. The peer connection's data channels reach it here: on_data_channel wires each
// channel by its label. (The connection's state goes to the status in agent/session.)
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "network/data_channel.hpp"
#include "network/webrtc.hpp"
#include "permission.hpp"
#include "pipeline/frame_stream.hpp"
#include "pipeline/pipeline.hpp"
#include "platform/clipboard.hpp"
#include "platform/input.hpp"
#include "platform/screen.hpp"

namespace vz {

// True when the set holds the permission: a session's granted set, or the agent's allowed set.
inline bool has_permission(const PermissionSet& set, Permission p) {
    return set.contains(p);
}

// The agent's one input backend, made for its first session and shared by every later one.
struct SharedInput {
    std::mutex mutex;
    std::unique_ptr<InputBackend> backend;  // null when this desktop gives none
};

// The session's timers: the frame sender's, and the periods of the cursor reports and of the
// clipboard watch. Tests shorten them; the defaults are the product's.
struct SessionTimers {
    std::chrono::steady_clock::duration tick = std::chrono::milliseconds(100);
    std::chrono::steady_clock::duration stats_period = std::chrono::seconds(2);
    std::chrono::steady_clock::duration cursor_period = std::chrono::milliseconds(50);
    std::chrono::steady_clock::duration clipboard_period = std::chrono::seconds(1);
};

// What the negotiation hands to a new session. The screen list, the capturer opener and the
// executor are required; without an input backend or a clipboard factory the session has no
// input ("saisie indisponible") or no clipboard.
struct SessionSetup {
    PermissionSet permissions;
    std::shared_ptr<SharedInput> input;  // the agent's one backend, the same for every session
    std::function<std::vector<Screen>()> list_screens;
    CapturerOpener open_capturer;
    std::function<std::unique_ptr<ClipboardBackend>()> clipboard_factory;
    // The agent runtime's executor: the frame sender and the session's other tasks run on it.
    boost::asio::any_io_executor executor;
    SessionTimers timers;
    StreamClock* clock = &steady_stream_clock();
};

// The keys a session remembers as pressed, and the longest physical key name (`code`) it keeps.
inline constexpr std::size_t kKeysDownMax = 256;
inline constexpr std::size_t kKeyCodeMax = 32;

struct SessionContext {
    // Use make_session_context.
    explicit SessionContext(SessionSetup setup);
    // Stops every stream (see close).
    ~SessionContext();
    SessionContext(const SessionContext&) = delete;
    SessionContext& operator=(const SessionContext&) = delete;

    const PermissionSet permissions;
    SharedSettings settings;
    const std::shared_ptr<SharedInput> input;
    // Under input->mutex: the characters each physical key (its `code`) pressed, in press order,
    // so that its release lets go of all of them even when Shift or the layout changed what the
    // key gives meanwhile. At most kKeysDownMax entries, each code of at most kKeyCodeMax bytes.
    std::vector<std::pair<std::string, KeyCode>> keys_down;
    const std::function<std::vector<Screen>()> list_screens;
    const CapturerOpener open_capturer;

    std::mutex clipboard_mutex;
    std::unique_ptr<ClipboardBackend> clipboard_backend;
    // The clipboard text last seen or written by this session; taken before clipboard_mutex
    // when both are needed.
    std::mutex last_clip_mutex;
    std::optional<std::string> last_clip_text;

    // The control channel opened last: where "stats" go.
    std::mutex control_mutex;
    std::shared_ptr<DataChannel> control_channel;

    // Set by the controller's first "ping", "stream" or "screen"; "stats" flow only then.
    std::atomic<bool> stats_enabled{false};

    const boost::asio::any_io_executor executor;
    const SessionTimers timers;
    StreamClock& clock;

    std::shared_ptr<DataChannel> current_control_channel();

    // Starts a frame stream's threads and keeps the stream until close; null once closed or when
    // its threads cannot start.
    std::shared_ptr<FrameStream> start_stream();

    // Ends the session's work: every frame stream is closed and its threads joined (their frame
    // senders then end at once), the control channel is let go, and no stream starts afterwards.
    // Called by the negotiation when the session ends, on the agent's executor; also by the
    // destructor. Never from a stream's own thread. Calling it twice is harmless.
    void close();
    bool closed() const;

  private:
    mutable std::mutex streams_mutex_;
    std::vector<std::shared_ptr<FrameStream>> streams_;
    bool closed_ = false;
};

// Makes a session's context: the settings start on the first primary screen (0 when none is),
// the clipboard text is read once, and the input is aimed at the chosen screen.
std::shared_ptr<SessionContext> make_session_context(SessionSetup setup);

// The state word the status shows for a peer connection state.
std::string_view session_state_word(PeerState state);

// The data-channel callback: wires the channel by its label ("frames", "control", "pointer";
// anything else is logged and ignored) and returns at once. The channel's handlers hold the
// context weakly: the peer connection's callback, which holds it, outlives them.
void on_data_channel(const std::shared_ptr<SessionContext>& ctx,
                     const std::shared_ptr<DataChannel>& channel);

// The control channel's open handler: keeps the channel for "stats", sends "info" on it, and
// starts the cursor reports and, with control_keyboard, the clipboard watch.
void session_channel_task(const std::shared_ptr<DataChannel>& channel,
                          const std::shared_ptr<SessionContext>& ctx);

}  // namespace vz
