// The session side of the run loop: server messages about sessions, consent answers, and the
// local user's stop. Called only from the run loop's task.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "agent/context.hpp"
#include "network/signaling.hpp"

namespace vz {

struct ConsentAnswer {
    std::string session_id;
    bool accept = false;
};
using ConsentSender = Sender<ConsentAnswer>;
using ConsentReceiver = Receiver<ConsentAnswer>;

boost::asio::awaitable<void> handle_server_message(ServerMessage message, AgentContext& ctx,
                                                   const OutgoingSender& queue,
                                                   const ConsentSender& answers);

// Ends the current session at the local user's request; queues "bye" when a queue is given.
boost::asio::awaitable<void> stop_current_session(AgentContext& ctx, const OutgoingSender* queue);

// Applies the local user's answer to a pending request; an answer for nothing pending is ignored.
boost::asio::awaitable<void> answer_consent(AgentContext& ctx, const std::string& session_id,
                                            bool accept, const OutgoingSender& queue);

// Drops requests older than the consent lifetime, then clears the status card when nothing is
// pending. Once a second while online.
void expire_consents(AgentContext& ctx);

}  // namespace vz
