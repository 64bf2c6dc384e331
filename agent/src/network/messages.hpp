// The messages on the agent's WebSocket to the rendezvous server, and their JSON forms.
//
// Server to agent: one JSON object tagged by "type" (anywhere among its members); the kind's
// fields are further members. Agent to server: compact JSON, "type" first, then the members in
// the order listed here.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "error.hpp"

namespace vz {

struct IceServerConfig {
    std::vector<std::string> urls;
    std::optional<std::string> username;
    std::optional<std::string> credential;
    bool operator==(const IceServerConfig&) const = default;
};

namespace srv {
struct Challenge {
    std::string nonce;
    bool operator==(const Challenge&) const = default;
};
struct Ready {
    std::vector<IceServerConfig> ice_servers;
    bool operator==(const Ready&) const = default;
};
struct OpenSession {
    std::string session_id;
    std::vector<std::string> permissions;
    std::vector<IceServerConfig> ice_servers;
    bool operator==(const OpenSession&) const = default;
};
struct Offer {
    std::string session_id;
    std::string sdp;
    bool operator==(const Offer&) const = default;
};
struct Ice {
    std::string session_id;
    std::string candidate;  // an RTCIceCandidateInit as JSON text
    bool operator==(const Ice&) const = default;
};
struct Reconnect {
    std::string session_id;
    bool operator==(const Reconnect&) const = default;
};
struct CloseSession {
    std::string session_id;
    bool operator==(const CloseSession&) const = default;
};
struct Error {
    std::string detail;
    bool operator==(const Error&) const = default;
};
}  // namespace srv

using ServerMessage = std::variant<srv::Challenge, srv::Ready, srv::OpenSession, srv::Offer,
                                   srv::Ice, srv::Reconnect, srv::CloseSession, srv::Error>;

namespace cli {
struct Auth {
    std::string signature;
    bool operator==(const Auth&) const = default;
};
struct Grant {
    std::vector<std::string> permissions;
    std::string platform;  // left out of the JSON when empty
    bool operator==(const Grant&) const = default;
};
struct SessionReply {
    std::string session_id;
    bool accepted = false;
    std::string reason;
    bool operator==(const SessionReply&) const = default;
};
struct Answer {
    std::string session_id;
    std::string sdp;
    std::string signature;
    bool operator==(const Answer&) const = default;
};
struct Ice {
    std::string session_id;
    std::string candidate;
    bool operator==(const Ice&) const = default;
};
struct Bye {
    std::string session_id;
    bool operator==(const Bye&) const = default;
};
struct Resume {
    std::string session_id;
    bool operator==(const Resume&) const = default;
};
struct Ping {
    bool operator==(const Ping&) const = default;
};
}  // namespace cli

using ClientMessage = std::variant<cli::Auth, cli::Grant, cli::SessionReply, cli::Answer, cli::Ice,
                                   cli::Bye, cli::Resume, cli::Ping>;

// What one read of the link gives: the end of the link, a message, or an error.
struct LinkEnded {};
using ReceiveOutcome = std::variant<LinkEnded, ServerMessage, Error>;

// The text standing for a present TURN credential wherever a message is shown.
inline constexpr const char* kCredentialPlaceholder = "***";

Result<ServerMessage> deserialize_server_message(std::string_view text);
std::string serialize_client_message(const ClientMessage& message);

// Diagnostic forms: None, Some(Ok(<message>)) or Some(Err(<error>)); credentials never shown.
std::string describe_server_message(const ServerMessage& message);
std::string describe_receive_outcome(const ReceiveOutcome& outcome);

// A copy of a received text in which the value of every "credential" member is replaced by the
// placeholder; a text that is not JSON is cut short before its first "credential".
std::string mask_credentials(std::string_view text);

}  // namespace vz
