// An ICE candidate as both sides exchange it: RTCIceCandidateInit written and read as JSON text.
// Plain functions: any thread.
#include <nlohmann/json.hpp>

#include "json_util.hpp"
#include "network/webrtc.hpp"

namespace vz {

std::string ice_candidate_json(const IceCandidateInit& init) {
    // ordered_json keeps the order of insertion; the plain json type would sort the members by
    // name.
    nlohmann::ordered_json j;
    j["candidate"] = init.candidate;
    j["sdpMid"] = init.sdp_mid ? nlohmann::ordered_json(*init.sdp_mid) : nullptr;
    j["sdpMLineIndex"] =
        init.sdp_mline_index ? nlohmann::ordered_json(*init.sdp_mline_index) : nullptr;
    j["usernameFragment"] =
        init.username_fragment ? nlohmann::ordered_json(*init.username_fragment) : nullptr;
    // Indent -1 gives a single line, and `replace` turns invalid UTF-8 into U+FFFD where dump
    // would otherwise throw. An init with only an empty candidate gives
    // {"candidate":"","sdpMid":null,"sdpMLineIndex":null,"usernameFragment":null}.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<IceCandidateInit> parse_ice_candidate_init(std::string_view text) {
    auto parsed = parse_json_strict(text, kRecordMaxDepth);
    if (!parsed) {
        return parsed.error();
    }
    const nlohmann::json& j = parsed.value();
    if (!j.is_object()) {
        return Error("un objet JSON est attendu");
    }
    IceCandidateInit out;
    auto candidate = j.find("candidate");
    if (candidate == j.end()) {
        return Error("champ manquant : candidate");
    }
    if (!candidate->is_string()) {
        return Error("candidate : texte attendu");
    }
    // An empty string is accepted, since it marks the end of candidates.
    out.candidate = candidate->get<std::string>();
    // Absent and null both leave the field unset, whereas an empty string is kept as a value; any
    // other type is an error naming the member.
    auto optional_text = [&](const char* name, std::optional<std::string>& field) -> Result<Ok> {
        auto it = j.find(name);
        if (it == j.end() || it->is_null()) {
            return Ok{};
        }
        if (!it->is_string()) {
            return Error(std::string(name) + " : texte attendu");
        }
        field = it->get<std::string>();
        return Ok{};
    };
    if (auto r = optional_text("sdpMid", out.sdp_mid); !r) {
        return r.error();
    }
    if (auto r = optional_text("usernameFragment", out.username_fragment); !r) {
        return r.error();
    }
    auto index = j.find("sdpMLineIndex");
    if (index != j.end() && !index->is_null()) {
        // The type test comes first, so -1 and 1.0 are refused before get. The value is compared
        // as 64 bits: 65535 passes, while 65536 is refused instead of wrapping to 0 in the cast
        // below.
        if (!index->is_number_unsigned() || index->get<std::uint64_t>() > 65535) {
            return Error("sdpMLineIndex : entier de 0 à 65535 attendu");
        }
        out.sdp_mline_index = static_cast<std::uint16_t>(index->get<std::uint64_t>());
    }
    return out;
}

}  // namespace vz
