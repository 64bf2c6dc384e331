/*
 * Turns one JSON command object into a typed AgentCommand, or into a French text saying what is
 * wrong with it. read_agent_command picks the kind from "type", then reads that kind's fields
 * through text_field and bool_field. It stops at the first fault, so an error text names a single
 * problem. No value is converted: the string "true" is refused where a boolean is expected.
 */
#include "agent_command_json.hpp"

#include <string>

namespace vz {

namespace {

using nlohmann::json;

// A missing field and one of the wrong type give different texts: without "type" the answer is
// "champ « type » manquant", while {"type": 5} gives "« type » : un texte est attendu, reçu un
// nombre". An explicit null counts as a wrong type, not as missing.
Result<std::string> text_field(const json& obj, const char* name) {
    auto it = obj.find(name);
    if (it == obj.end()) {
        return Error(std::string("champ « ") + name + " » manquant");
    }
    if (!it->is_string()) {
        return Error(std::string("« ") + name + " » : un texte est attendu, reçu " +
                     json_type_name(*it));
    }
    return it->get<std::string>();
}

Result<bool> bool_field(const json& obj, const char* name) {
    auto it = obj.find(name);
    if (it == obj.end()) {
        return Error(std::string("champ « ") + name + " » manquant");
    }
    if (!it->is_boolean()) {
        return Error(std::string("« ") + name + " » : true ou false est attendu, reçu " +
                     json_type_name(*it));
    }
    return it->get<bool>();
}

}  // namespace

std::string json_type_name(const json& v) {
    switch (v.type()) {
        case json::value_t::null:
            return "null";
        case json::value_t::boolean:
            return "un booléen";
        case json::value_t::string:
            return "un texte";
        case json::value_t::array:
            return "un tableau";
        case json::value_t::object:
            return "un objet";
        // The library keeps signed, unsigned and floating-point numbers as three types; they all
        // land here.
        default:
            return "un nombre";
    }
}

Result<AgentCommand> read_agent_command(const json& value) {
    if (!value.is_object()) {
        return Error("un objet est attendu, reçu " + json_type_name(value));
    }
    auto type = text_field(value, "type");
    if (!type) {
        return std::move(type).error();
    }
    // A reference into the local result, which must therefore stay unmoved until the last use of
    // kind in the final error text.
    const std::string& kind = type.value();
    if (kind == "stop_session") {
        return AgentCommand(cmd::StopSession{});
    }
    if (kind == "new_pairing_code") {
        return AgentCommand(cmd::NewPairingCode{});
    }
    if (kind == "consent") {
        auto session_id = text_field(value, "session_id");
        if (!session_id) {
            return std::move(session_id).error();
        }
        auto accept = bool_field(value, "accept");
        if (!accept) {
            return std::move(accept).error();
        }
        return AgentCommand(cmd::Consent{std::move(session_id).value(), accept.value()});
    }
    if (kind == "set_allow") {
        auto mouse = bool_field(value, "mouse");
        if (!mouse) {
            return std::move(mouse).error();
        }
        auto keyboard = bool_field(value, "keyboard");
        if (!keyboard) {
            return std::move(keyboard).error();
        }
        // Neither flag has a default: with "mouse" alone the command is refused, so a forgotten
        // field cannot pass for false.
        return AgentCommand(cmd::SetAllow{mouse.value(), keyboard.value()});
    }
    if (kind == "configure") {
        auto server = text_field(value, "server");
        if (!server) {
            return std::move(server).error();
        }
        auto api_key = text_field(value, "api_key");
        if (!api_key) {
            return std::move(api_key).error();
        }
        // Just the types are checked at this point; an empty server or api_key goes through as it
        // is.
        return AgentCommand(cmd::Configure{std::move(server).value(), std::move(api_key).value()});
    }
    // Kinds are compared exactly, so "Consent" ends here. The list in this text is written by hand
    // and has to follow the branches above.
    return Error("type de commande inconnu « " + kind +
                 " » (attendu : consent, stop_session, set_allow, configure, new_pairing_code)");
}

}  // namespace vz
