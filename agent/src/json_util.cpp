#include "json_util.hpp"

#include <set>

namespace vz {

namespace {

using nlohmann::json;

struct TooDeep {};

// One open array or object while reading.
struct Frame {
    bool is_object = false;
    std::size_t elements = 0;  // arrays: elements begun so far
    std::string key;           // objects: the member being read
    std::set<std::string> keys;
};

void append_pointer_token(std::string& pointer, std::string_view token) {
    pointer += '/';
    for (char c : token) {
        if (c == '~') {
            pointer += "~0";
        } else if (c == '/') {
            pointer += "~1";
        } else {
            pointer += c;
        }
    }
}

// The JSON pointer of the innermost open object.
std::string pointer_of(const std::vector<Frame>& stack) {
    std::string pointer;
    for (std::size_t i = 0; i + 1 < stack.size(); ++i) {
        if (stack[i].is_object) {
            append_pointer_token(pointer, stack[i].key);
        } else {
            append_pointer_token(pointer, std::to_string(stack[i].elements - 1));
        }
    }
    return pointer;
}

Error member_error(std::string_view name, std::string_view what) {
    return Error("« " + std::string(name) + " » : " + std::string(what));
}

}  // namespace

Result<JsonDocument> read_json(std::string_view text, const JsonRules& rules) {
    // nlohmann takes a NUL byte for the end of the input.
    if (auto nul = text.find('\0'); nul != std::string_view::npos) {
        return Error("octet NUL à la position " + std::to_string(nul));
    }
    std::vector<Frame> stack;
    JsonDocument doc;
    std::optional<std::string> refused;
    auto check = [&](int, json::parse_event_t event, json& parsed) {
        switch (event) {
            case json::parse_event_t::object_start:
            case json::parse_event_t::array_start:
                if (rules.max_depth != 0 && stack.size() >= rules.max_depth) {
                    throw TooDeep{};
                }
                if (!stack.empty() && !stack.back().is_object) {
                    ++stack.back().elements;
                }
                stack.emplace_back();
                stack.back().is_object = event == json::parse_event_t::object_start;
                break;
            case json::parse_event_t::key: {
                Frame& frame = stack.back();
                frame.key = parsed.get<std::string>();
                if (!frame.keys.insert(frame.key).second) {
                    if (rules.duplicates == JsonRules::Duplicates::Report) {
                        doc.duplicates.push_back({pointer_of(stack), frame.key});
                    } else if (!refused) {
                        refused = frame.key;
                    }
                }
                break;
            }
            case json::parse_event_t::value:
                if (!stack.empty() && !stack.back().is_object) {
                    ++stack.back().elements;
                }
                break;
            case json::parse_event_t::object_end:
            case json::parse_event_t::array_end:
                stack.pop_back();
                break;
        }
        return true;
    };
    try {
        doc.value = json::parse(text, check);
    } catch (const TooDeep&) {
        return Error("imbrication trop profonde (plus de " + std::to_string(rules.max_depth) +
                     " niveaux)");
    } catch (const json::parse_error& e) {
        // Not the reader's whole text: its "last read" part repeats bytes of the input, and the
        // input may hold a secret.
        std::string what = e.what();
        what = what.substr(0, what.find("; last read:"));
        return Error(what.substr(what.find(']') + 2));
    } catch (const json::exception& e) {
        return Error(e.what());
    }
    if (refused) {
        return Error("clé « " + *refused + " » en double");
    }
    return doc;
}

Result<nlohmann::json> parse_json_strict(std::string_view text) {
    auto doc = read_json(text, {});
    if (!doc) {
        return std::move(doc).error();
    }
    return std::move(doc.value().value);
}

Result<std::string> json_text(const json& object, std::string_view name) {
    auto it = object.find(name);
    if (it == object.end()) {
        return Error("champ « " + std::string(name) + " » manquant");
    }
    if (!it->is_string()) {
        return member_error(name, "un texte est attendu");
    }
    return it->get<std::string>();
}

Result<std::optional<std::string>> json_optional_text(const json& object, std::string_view name) {
    auto it = object.find(name);
    if (it == object.end() || it->is_null()) {
        return std::optional<std::string>();
    }
    if (!it->is_string()) {
        return member_error(name, "un texte est attendu");
    }
    return std::optional<std::string>(it->get<std::string>());
}

Result<std::vector<std::string>> json_text_list(const json& object, std::string_view name) {
    auto it = object.find(name);
    if (it == object.end()) {
        return Error("champ « " + std::string(name) + " » manquant");
    }
    if (!it->is_array()) {
        return member_error(name, "une liste est attendue");
    }
    std::vector<std::string> out;
    out.reserve(it->size());
    for (const auto& item : *it) {
        if (!item.is_string()) {
            return member_error(name, "une liste de textes est attendue");
        }
        out.push_back(item.get<std::string>());
    }
    return out;
}

Result<std::uint64_t> json_unsigned(const json& object, std::string_view name) {
    auto it = object.find(name);
    if (it == object.end()) {
        return Error("champ « " + std::string(name) + " » manquant");
    }
    if (it->is_number_unsigned()) {
        return it->get<std::uint64_t>();
    }
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
        return static_cast<std::uint64_t>(it->get<std::int64_t>());
    }
    return member_error(name, "un entier positif est attendu");
}

}  // namespace vz
