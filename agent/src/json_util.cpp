#include "json_util.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <memory>
#include <set>
#include <type_traits>
#include <unordered_map>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "text.hpp"

namespace vz {

namespace {

using nlohmann::json;

// The n-th token (from 1) of a JSON pointer, escapes kept; nothing when it has fewer.
std::optional<std::string_view> pointer_token(std::string_view pointer, std::size_t n) {
    std::size_t from = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (from >= pointer.size() || pointer[from] != '/') {
            return std::nullopt;
        }
        std::size_t end = pointer.find('/', from + 1);
        if (i + 1 == n) {
            return pointer.substr(from + 1, end - from - 1);
        }
        from = end;
    }
    return std::nullopt;
}

std::size_t token_count(std::string_view pointer) {
    return static_cast<std::size_t>(std::count(pointer.begin(), pointer.end(), '/'));
}

// Whether the escaped pointer token names the key.
bool token_is(std::string_view token, std::string_view key) {
    std::size_t k = 0;
    for (std::size_t t = 0; t < token.size(); ++t, ++k) {
        char c = token[t];
        if (c == '~' && t + 1 < token.size()) {
            c = token[++t] == '1' ? '/' : '~';
        }
        if (k >= key.size() || key[k] != c) {
            return false;
        }
    }
    return k == key.size();
}

// Builds the value as nlohmann's own reader would, checking on the way: the depth before a level
// is opened, a repeated key by the very look-up that places it in its object. Nothing is kept
// per key or per level beyond the value itself, except for the few levels that report_in names
// and, for objects that keep their order, an index of their keys while they are open (nlohmann's
// own look-up in such an object goes through every member).
template <class Json>
class StrictReader {
  public:
    explicit StrictReader(const JsonRules& rules) : rules_(rules) {}

    BasicJsonDocument<Json> take() { return {std::move(root_), std::move(duplicates_)}; }
    const std::optional<std::string>& error() const { return error_; }

    // The SAX interface of nlohmann's parser.
    bool null() { return put(nullptr); }
    bool boolean(bool v) { return put(v); }
    bool number_integer(typename Json::number_integer_t v) { return put(v); }
    bool number_unsigned(typename Json::number_unsigned_t v) { return put(v); }
    bool number_float(typename Json::number_float_t v, const std::string&) { return put(v); }
    bool string(std::string& v) { return put(std::move(v)); }
    bool binary(typename Json::binary_t&) { return fail("valeur binaire inattendue"); }
    bool start_object(std::size_t) { return open(json::value_t::object); }
    bool start_array(std::size_t) { return open(json::value_t::array); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(std::string& name) {
        const bool added = place_member(name);
        Watch* watch = watches_.size() == stack_.size() ? &watches_.back() : nullptr;
        if (watch && watch->continues) {
            watch->key = name;
        }
        if (added) {
            return true;
        }
        if (rules_.duplicates == JsonRules::Duplicates::Refuse) {
            return fail("clé « " + shown_text(name, 64) + " » en double");
        }
        if (watch && watch->reported_as && watch->reported.insert(name).second) {
            duplicates_.push_back({std::string(*watch->reported_as), name});
        }
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
        // Not the parser's whole text: its "last read" part repeats bytes of the input, and the
        // input may hold a secret; so does the number it names when a number is too large.
        std::string what = e.what();
        what = what.substr(0, what.find("; last read:"));
        if (e.id == 406) {
            what = what.substr(0, what.find(" '"));
        }
        return fail(what.substr(what.find(']') + 2));
    }

  private:
    static constexpr bool kOrdered = !std::is_same_v<Json, nlohmann::json>;

    // One open array or object.
    struct Frame {
        Json* value = nullptr;
        std::size_t elements = 0;  // arrays: elements begun so far
        // Objects that keep their order: where each key stands among the members.
        std::unique_ptr<std::unordered_map<std::string, std::size_t>> places;
    };

    // An open level that report_in names, or names a level below: the outermost value and then,
    // level by level, as long as a pattern goes on matching the path.
    struct Watch {
        std::uint64_t patterns = 0;  // bit i: report_in[i] matches the path down to here
        bool continues = false;      // one of them names a level below this one
        const std::string_view* reported_as = nullptr;  // one of them names this object
        std::string key;                                // while `continues`: the member being read
        std::set<std::string, std::less<>> reported;
    };

    bool fail(std::string text) {
        error_ = std::move(text);
        return false;
    }

    // Makes the member of the open object where the key's value goes (a repeated key's value
    // replaces the one before, in its first place); false when the key was there already.
    bool place_member(const std::string& name) {
        Frame& frame = stack_.back();
        auto& members = frame.value->template get_ref<typename Json::object_t&>();
        if constexpr (kOrdered) {
            if (!frame.places) {
                frame.places = std::make_unique<std::unordered_map<std::string, std::size_t>>();
            }
            auto [at, added] = frame.places->try_emplace(name, members.size());
            if (added) {
                members.emplace_back(name, Json());
            }
            member_ = &(members.begin() + static_cast<std::ptrdiff_t>(at->second))->second;
            return added;
        } else {
            auto [member, added] = members.try_emplace(name);
            member_ = &member->second;
            return added;
        }
    }

    // Where the next value goes: the root, a new element of the open array, or the member whose
    // key was just read.
    Json* place() {
        if (stack_.empty()) {
            return &root_;
        }
        Frame& frame = stack_.back();
        if (frame.value->is_array()) {
            ++frame.elements;
            return &frame.value->template get_ref<typename Json::array_t&>().emplace_back();
        }
        return member_;
    }

    template <class V>
    bool put(V&& v) {
        *place() = Json(std::forward<V>(v));
        return true;
    }

    // The patterns that match the path down to a container opened now, as the next level.
    std::uint64_t patterns_of_new_level() const {
        if (rules_.duplicates != JsonRules::Duplicates::Report) {
            return 0;
        }
        if (stack_.empty()) {
            std::size_t count = std::min<std::size_t>(rules_.report_in.size(), 64);
            return count == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << count) - 1;
        }
        if (watches_.size() != stack_.size() || !watches_.back().continues) {
            return 0;
        }
        const Frame& parent = stack_.back();
        const Watch& watch = watches_.back();
        std::uint64_t out = 0;
        for (std::uint64_t bits = watch.patterns; bits != 0; bits &= bits - 1) {
            const auto i = static_cast<std::size_t>(std::countr_zero(bits));
            auto token = pointer_token(rules_.report_in[i], stack_.size());
            if (!token) {
                continue;
            }
            bool matches = parent.value->is_array()
                               ? *token == "*" || *token == std::to_string(parent.elements - 1)
                               : token_is(*token, watch.key);
            if (matches) {
                out |= std::uint64_t{1} << i;
            }
        }
        return out;
    }

    bool open(json::value_t kind) {
        if (stack_.size() >= rules_.max_depth) {
            return fail("imbrication trop profonde (plus de " + std::to_string(rules_.max_depth) +
                        " niveaux)");
        }
        Json* value = place();
        *value = Json(kind);
        const std::uint64_t patterns = patterns_of_new_level();
        stack_.push_back({value, 0, nullptr});
        if (patterns == 0) {
            return true;
        }
        Watch& watch = watches_.emplace_back();
        watch.patterns = patterns;
        for (std::uint64_t bits = patterns; bits != 0; bits &= bits - 1) {
            const std::string_view& pattern =
                rules_.report_in[static_cast<std::size_t>(std::countr_zero(bits))];
            // A pattern of n tokens names the level n + 1 (the outermost value is level 1).
            const std::size_t named = token_count(pattern) + 1;
            if (named > stack_.size()) {
                watch.continues = true;
            } else if (kind == json::value_t::object && !watch.reported_as) {
                watch.reported_as = &pattern;
            }
        }
        return true;
    }

    bool close() {
        if (watches_.size() == stack_.size()) {
            watches_.pop_back();
        }
        stack_.pop_back();
        return true;
    }

    const JsonRules& rules_;
    Json root_;
    std::vector<Frame> stack_;
    std::vector<Watch> watches_;  // watches_[i] belongs to stack_[i]
    Json* member_ = nullptr;
    std::vector<JsonDuplicate> duplicates_;
    std::optional<std::string> error_;
};

Error member_error(std::string_view name, std::string_view what) {
    return Error("« " + std::string(name) + " » : " + std::string(what));
}

template <class Json>
Result<BasicJsonDocument<Json>> read_strictly(std::string_view text, const JsonRules& rules) {
    // nlohmann takes a NUL byte for the end of the input.
    if (auto nul = text.find('\0'); nul != std::string_view::npos) {
        return Error("octet NUL à la position " + std::to_string(nul));
    }
    StrictReader<Json> reader(rules);
    if (!Json::sax_parse(text, &reader) || reader.error()) {
        return Error(reader.error().value_or("lecture JSON interrompue"));
    }
    return reader.take();
}

}  // namespace

Result<JsonDocument> read_json(std::string_view text, const JsonRules& rules) {
    return read_strictly<nlohmann::json>(text, rules);
}

Result<OrderedJsonDocument> read_ordered_json(std::string_view text, const JsonRules& rules) {
    return read_strictly<nlohmann::ordered_json>(text, rules);
}

FreedMemoryRelease::~FreedMemoryRelease() {
#ifdef __GLIBC__
    if (large_) {
        malloc_trim(0);
    }
#endif
}

Result<nlohmann::json> parse_json_strict(std::string_view text, std::size_t max_depth) {
    auto doc = read_json(text, {.max_depth = max_depth});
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
