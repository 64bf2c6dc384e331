// The agent's WebRTC peer connection on GStreamer webrtcbin: data channels only.
//
// Threads: webrtcbin calls back on threads of its own, where nothing may block and no webrtcbin
// property may be read (it deadlocks). Every signal and promise callback therefore only copies
// its data and posts a job to the connection's strand on the executor given at creation; the
// handlers given here, and those set on its data channels, run there, one at a time, and never
// after the connection was closed. Closing is the one place where the pipeline stops, always off
// webrtcbin's threads.
//
// Loopback: libnice ignores 127.0.0.1 unless told. Tests on one machine (in a network namespace
// with only loopback up) set the environment variable VZ_WEBRTC_LOOPBACK=1 in the agent's
// process: every peer connection then gathers host candidates on 127.0.0.1, and on nothing else.
// Never set it outside tests.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "channel.hpp"
#include "error.hpp"
#include "network/channel_inbox.hpp"
#include "network/data_channel.hpp"
#include "network/messages.hpp"

namespace vz {

// Once per process, before the first peer connection (the agent's start-up): initialises
// GStreamer, keeps TURN credentials out of its debug output, and makes the DTLS certificate now
// (150-300 ms) rather than in the first session. Thread-safe; later calls return at once.
void webrtc_startup();

// True when VZ_WEBRTC_LOOPBACK=1 was set when the process first asked.
bool webrtc_loopback_requested();

// A data channel of this connection refuses (false) a message larger than kMaxChannelMessage
// (network/data_channel.hpp), an empty one (webrtcbin would send an empty SCTP message, which
// aborts the association) and a text holding a NUL (it would go out cut at the NUL).

// Every byte but RFC 3986's unreserved characters as %XX (upper-case hex digits).
std::string percent_encode(std::string_view text);

// ICE servers as webrtcbin takes them: one STUN server, and TURN servers whose URIs carry the
// percent-encoded credentials. Contains secrets: never log it.
struct StackIceServers {
    std::optional<std::string> stun;  // "stun://host:port"
    std::vector<std::string> turn;    // "turn(s)://user:password@host:port[?transport=udp|tcp]"
    bool operator==(const StackIceServers&) const = default;
};

// Checks every URL of every entry (scheme ":" host [":" port], schemes stun, stuns, turn and
// turns, TURN only with "?transport=udp|tcp"; no "//") and maps them. A turn or turns URL needs a
// non-empty username and credential. The first stun URL is the STUN server; stuns URLs are
// accepted but not used (libnice has no STUN over TLS). The error names the entry, never a URL.
Result<StackIceServers> map_ice_servers(const std::vector<IceServerConfig>& servers);

// An RTCIceCandidateInit, as both sides exchange them as JSON text.
struct IceCandidateInit {
    std::string candidate;  // "candidate:..."; empty: end of candidates
    std::optional<std::string> sdp_mid;
    std::optional<std::uint16_t> sdp_mline_index;
    std::optional<std::string> username_fragment;
    bool operator==(const IceCandidateInit&) const = default;
};

// Compact JSON, members in the order candidate, sdpMid, sdpMLineIndex, usernameFragment; absent
// values are written as null.
std::string ice_candidate_json(const IceCandidateInit& init);

// Reads the JSON text: `candidate` required; the three others optional, null meaning absent;
// other members ignored; a member given twice is refused. The error is the reader's.
Result<IceCandidateInit> parse_ice_candidate_init(std::string_view text);

// Connection states as webrtcbin reports them.
enum class PeerState { Unspecified, New, Connecting, Connected, Disconnected, Failed, Closed };

// "Unspecified", "new", "connecting", "connected", "disconnected", "failed", "closed".
const char* peer_state_name(PeerState state);

// Each connection of the process has its own number, so that a late event of an old connection
// can be told apart from the current one's.
using PeerId = std::uint64_t;

// What a connection reports, with its id. All run on the connection's strand.
using PeerStateCallback = std::function<void(PeerId, PeerState)>;
using PeerDataChannelCallback = std::function<void(PeerId, std::shared_ptr<DataChannel>)>;
struct PeerHandlers {
    // Each local candidate as found ("candidate:..." and its m-line); never the end of gathering.
    std::function<void(std::string candidate, unsigned mline)> on_local_candidate;
    // Each data channel the remote peer opens.
    PeerDataChannelCallback on_data_channel;
    // Each change of state, in order. Once the DTLS transport closes or the pipeline reports an
    // error, "disconnected" is reported (webrtcbin itself stays "connected") and nothing after.
    // A peer that vanished without closing (browser killed) is seen as "failed" once its ICE
    // keepalives go unanswered, some 50 s later.
    PeerStateCallback on_state;
};

struct PeerConfig {
    boost::asio::any_io_executor executor;
    StackIceServers ice_servers;
    bool loopback = false;  // gather host candidates on 127.0.0.1 only
    PeerHandlers handlers;
    // What the messages of one channel waiting for the strand may cost; past it they are
    // dropped (ChannelInbox).
    std::size_t inbox_bytes = ChannelInbox::kBytes;
    // The channels the peer may open. One more fails the connection and closes it.
    std::size_t max_remote_channels = 16;
};

// Options of a data channel made on this side (the test controller is the offering side).
struct DataChannelOptions {
    bool ordered = true;
    int max_retransmits = -1;      // -1: not set
    int max_packet_lifetime = -1;  // milliseconds; -1: not set
};

// One webrtcbin pipeline. Every method may be called from any thread but webrtcbin's own. Close
// (or drop) every connection before the io_context of its executor goes away.
class PeerConnection {
  public:
    using SdpHandler = boost::asio::any_completion_handler<void(Result<std::string>)>;
    using StatusHandler = boost::asio::any_completion_handler<void(Status)>;
    using CloseHandler = boost::asio::any_completion_handler<void()>;

    // A new webrtcbin in a pipeline of its own, PLAYING, its handlers installed. Fails when
    // GStreamer lacks an element or refuses a TURN server.
    static Result<std::shared_ptr<PeerConnection>> create(PeerConfig config);

    PeerConnection(const PeerConnection&) = delete;
    PeerConnection& operator=(const PeerConnection&) = delete;
    // Closes the connection (on its strand, later) when nobody did.
    ~PeerConnection();

    PeerId id() const;

    // Answering side: sets the offer as remote description, creates the answer, sets it as local
    // description and completes with the local description's SDP text. Completion signature:
    // void(Result<std::string>).
    template <class Token>
    auto async_answer(std::string offer_sdp, Token&& token) {
        return boost::asio::async_initiate<Token, void(Result<std::string>)>(
            [this](SdpHandler handler, std::string sdp) {
                start_answer(std::move(sdp), std::move(handler));
            },
            token, std::move(offer_sdp));
    }

    // Offering side: creates the offer, sets it as local description and completes with its
    // SDP text.
    template <class Token>
    auto async_offer(Token&& token) {
        return boost::asio::async_initiate<Token, void(Result<std::string>)>(
            [this](SdpHandler handler) { start_offer(std::move(handler)); }, token);
    }

    // Offering side: sets the remote answer. Completion signature: void(Status).
    template <class Token>
    auto async_set_answer(std::string answer_sdp, Token&& token) {
        return boost::asio::async_initiate<Token, void(Status)>(
            [this](StatusHandler handler, std::string sdp) {
                start_set_answer(std::move(sdp), std::move(handler));
            },
            token, std::move(answer_sdp));
    }

    // Closes the connection: no handler runs any more, every data channel refuses to send, the
    // pipeline is stopped and released. Completes once that is done; a second close completes at
    // once. Completion signature: void().
    template <class Token>
    auto async_close(Token&& token) {
        return boost::asio::async_initiate<Token, void()>(
            [this](CloseHandler handler) { start_close(std::move(handler)); }, token);
    }

    // Hands a remote candidate to webrtcbin and returns; an empty candidate ends the remote
    // candidates. webrtcbin drops a candidate it cannot read.
    void add_remote_candidate(const IceCandidateInit& init);

    // Offering side: a new data channel with this label; null when webrtcbin refuses it.
    std::shared_ptr<DataChannel> create_data_channel(const std::string& label,
                                                     const DataChannelOptions& options);

    // Holds back the SCTP packets that arrive from the peer (or lets them through again), as
    // if the peer had stopped reading: nothing is delivered or acknowledged meanwhile. For tests.
    void hold_incoming(bool held);

    struct Core;

  private:
    explicit PeerConnection(std::shared_ptr<Core> core);
    void start_answer(std::string sdp, SdpHandler handler);
    void start_offer(SdpHandler handler);
    void start_set_answer(std::string sdp, StatusHandler handler);
    void start_close(CloseHandler handler);

    std::shared_ptr<Core> core_;
};

// The agent's peer connection for one offer of a session: made from the session's ICE servers
// only (loopback as webrtc_loopback_requested says). Each local candidate becomes one "ice"
// message for session_id on `outgoing` (dropped when the queue is closed); each change of state
// writes "[webrtc] état : <name>" on standard error, then calls on_state; each data channel the
// controller opens goes to on_data_channel. Both callbacks get the connection's id.

Result<std::shared_ptr<PeerConnection>> create_peer_connection(
    boost::asio::any_io_executor executor, const std::string& session_id,
    const std::vector<IceServerConfig>& ice_servers, Sender<ClientMessage> outgoing,
    PeerDataChannelCallback on_data_channel, PeerStateCallback on_state);

}  // namespace vz
