// The JSON form of AgentCommand, as the page sends it with agent_command.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "agent_command.hpp"
#include "error.hpp"

namespace vz {

// Reads {"type": ..., fields...}. Every field of a kind is required; other members are ignored.
// Quit has no JSON form. The error describes the fault (missing field, unknown kind, wrong type).
Result<AgentCommand> read_agent_command(const nlohmann::json& value);

// The JSON type of a value as the French error texts name it ("un texte", "null", ...).
std::string json_type_name(const nlohmann::json& value);

}  // namespace vz
