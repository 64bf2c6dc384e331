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
#include "session/serial_worker.hpp"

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
    // A controller that sends nothing for this long while it holds a key or a button loses them
    // (its page pings every 2 s, so a live one is heard at least twice meanwhile), looked at
    // every silence_check.
    std::chrono::steady_clock::duration controller_silence = std::chrono::seconds(5);
    std::chrono::steady_clock::duration silence_check = std::chrono::milliseconds(250);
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

// A key the controller holds down: the physical key it came from (empty when the page gave
// none) and the key that its press put down.
struct HeldKey {
    std::string code;
    KeyCode key;
};

struct SessionContext : std::enable_shared_from_this<SessionContext> {
    // Use make_session_context.
    explicit SessionContext(SessionSetup setup);
    // Stops every stream (see close).
    ~SessionContext();
    SessionContext(const SessionContext&) = delete;
    SessionContext& operator=(const SessionContext&) = delete;

    const PermissionSet permissions;
    SharedSettings settings;
    const std::shared_ptr<SharedInput> input;
    // Under input->mutex: every key the controller pressed and has not released, in press order,
    // with the physical key it came from, so that its release lets go of it even when Shift or
    // the layout changed what the key gives meanwhile. At most kKeysDownMax entries, each code
    // of at most kKeyCodeMax bytes.
    std::vector<HeldKey> keys_down;
    // Under input->mutex: the buttons the controller pressed and has not released, bit n for
    // button n.
    std::uint8_t buttons_down = 0;
    // Under input->mutex: key presses that were refused and whose release has not come yet (the
    // physical key, and the `key` value when there was no code), oldest first, at most
    // kKeysDownMax. Such a release lets go of nothing: it is not that of a key held.
    std::vector<std::pair<std::string, std::string>> keys_refused;
    const std::function<std::vector<Screen>()> list_screens;
    const CapturerOpener open_capturer;

    std::mutex clipboard_mutex;
    std::unique_ptr<ClipboardBackend> clipboard_backend;
    // Where every use of clipboard_backend runs (see on_clipboard).
    SerialWorker clipboard_worker{kClipboardJobs};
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

    // A message came from the controller, on any channel: it is there. When it was last heard
    // (the session's start before anything came), by the session's clock.
    void heard_from_controller();
    std::chrono::steady_clock::time_point last_heard() const;
    // How many messages came from the controller so far: the run loop, which has a clock of
    // its own, sees from it that the controller spoke since it last looked.
    std::uint64_t messages_heard() const;

    // Runs `job` on the clipboard worker, after the clipboard jobs queued before it; the job takes
    // the clipboard locks it needs itself and sends what it has to send from there. The job holds
    // the session until it has run, so the session may end on the worker's thread. False when
    // too many clipboard jobs wait already: the job is dropped.
    static constexpr std::size_t kClipboardJobs = 4;
    bool on_clipboard(std::function<void(SessionContext&)> job);

    // A session has one frame stream at most. Starts a new one and keeps it until close or until
    // the next one replaces it: the stream before it is stopped first (its threads joined, its
    // capture's display connection closed). Null once closed or when its threads cannot start.
    // Blocks for as long as the old stream takes to end (one capture or encode): call it off the
    // peer connection's strand.
    std::shared_ptr<FrameStream> start_stream();

    // The "frames" open handler's way to a stream: streams `frames` from now on, replacing the
    // stream of an earlier "frames" channel. Returns at once; the stream is started on the
    // executor, and channels opened faster than streams start only start the newest one.
    void stream_to(std::shared_ptr<DataChannel> frames);

    // The cursor reports and the clipboard watch: one task each per session, which follows the
    // control channel opened last. take_report_task gives true when the caller is to start the
    // task (none runs). A task about to end calls end_report_task with the channel whose send
    // failed: true when it is to end (that channel is still the newest), false when a newer
    // channel took its place and the task goes on with that one.
    enum class Report { cursor, clipboard };
    bool take_report_task(Report kind);
    bool end_report_task(Report kind, const DataChannel* failed);

    // Ends the session's work: the frame stream is closed and its threads joined (its frame
    // sender then ends at once), the control channel is let go, and no stream starts afterwards.
    // Called by the negotiation when the session ends, on the agent's executor; also by the
    // destructor. Never from a stream's own thread. Calling it twice is harmless.
    void close();
    bool closed() const;

    // True once a frame stream of the session ended because its display went away: nothing will
    // show again, and the session is to end.
    bool display_lost() const;

  private:
    void start_pending_stream();

    std::atomic<std::chrono::steady_clock::rep> heard_at_;
    std::atomic<std::uint64_t> messages_heard_{0};

    mutable std::mutex streams_mutex_;
    std::shared_ptr<FrameStream> stream_;
    std::shared_ptr<DataChannel> pending_frames_;  // waiting for its stream
    bool start_posted_ = false;
    bool closed_ = false;
    bool display_lost_ = false;  // an earlier stream lost it
    // Held for a whole replacement, so that two never overlap.
    std::mutex start_mutex_;

    // Under control_mutex.
    bool cursor_task_ = false;
    bool clipboard_task_ = false;
};

// Makes a session's context: the settings start on the first primary screen (0 when none is),
// and the input is aimed at the chosen screen. The clipboard text is read once, on the clipboard
// worker: last_clip_text holds it before any later clipboard job runs. The watch on a silent
// controller (release_if_controller_silent, every silence_check) runs on the executor until the
// session closes.
std::shared_ptr<SessionContext> make_session_context(SessionSetup setup);

// The state word the status shows for a peer connection state.
std::string_view session_state_word(PeerState state);

// The data-channel callback: wires the channel by its label ("frames", "control", "pointer";
// anything else is logged and ignored) and returns at once. The channel's handlers hold the
// context weakly: the peer connection's callback, which holds it, outlives them.
void on_data_channel(const std::shared_ptr<SessionContext>& ctx,
                     const std::shared_ptr<DataChannel>& channel);

// The control channel's open handler: keeps the channel for "stats", the cursor reports and the
// clipboard watch, sends "info" on it, and starts the cursor reports and, with control_keyboard,
// the clipboard watch when they do not run yet (those of an earlier channel move to this one).
void session_channel_task(const std::shared_ptr<DataChannel>& channel,
                          const std::shared_ptr<SessionContext>& ctx);

}  // namespace vz
