/*
 * Keeps one device identity and its settings in a JSON file and turns start options into the
 * server address and key of a run. A start takes the lock, loads or creates the identity, then
 * applies the options to the loaded record, which is written back only when something changed.
 * None of these functions checks that the lock is held, so that order is the caller's to keep. The
 * seed passes through several plain buffers on its way between file and signing key, and the code
 * wipes these as soon as the next holder has its copy.
 */
#include "identity.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "fs_util.hpp"
#include "json_util.hpp"
#include "text.hpp"

namespace vz {

namespace fs = std::filesystem;

namespace {

// An absent key and an explicit null both succeed with an empty optional; a value of another type
// is an error, so a mistyped setting is reported instead of ignored.
template <class Json>
Result<std::optional<std::string>> optional_text(const Json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) {
        return std::optional<std::string>();
    }
    if (!it->is_string()) {
        return Error(std::string("« ") + key + " » doit être un texte");
    }
    return std::optional<std::string>(it->template get<std::string>());
}

}  // namespace

// ---- secrets ----

void wipe_memory(void* data, std::size_t size) {
    // sodium_memzero is not optimised away, whereas a plain memset on memory about to be freed can
    // be.
    sodium_memzero(data, size);
}

// ---- lock ----

namespace {

// The folder of the configuration: made private when missing, and set back to 0700 when it is
// the agent's own folder (a file named with --config elsewhere leaves its folder alone).
Status prepare_config_folder(const fs::path& config_path) {
    const fs::path folder = config_path.parent_path();
    // Only the last folder name is compared, so a --config path inside another folder of that name
    // gets the 0700 treatment too.
    return folder.filename() == kAgentFolder ? create_own_folder(folder)
                                             : create_private_dirs(folder);
}

}  // namespace

fs::path agent_config_path(const std::optional<fs::path>& given) {
    if (given) {
        return *given;
    }
    return user_config_dir() / kAgentFolder / "config.json";
}

// The lock sits beside the configuration: config.json gives config.lock. It has to be a separate
// file, because each write renames a new file over config.json and a lock on the old one would no
// longer keep anyone out. The lock lasts as long as the returned object stays open.
Result<LockFile> take_agent_lock(const fs::path& config_path) {
    fs::path lock_path = config_path;
    lock_path.replace_extension("lock");
    if (auto made = prepare_config_folder(config_path); !made) {
        return made.error().context("dossier de configuration impossible à créer");
    }
    auto fd = open_regular_file(lock_path, O_WRONLY | O_CREAT);
    if (!fd) {
        return std::move(fd).error().context("verrou de l'agent impossible");
    }
    // flock belongs to the open file description: a second open of the same file in this
    // process is refused just like another process.
    if (::flock(fd->get(), LOCK_EX | LOCK_NB) != 0) {
        // With LOCK_NB a lock held elsewhere fails at once instead of waiting; only this errno
        // means another agent is running.
        if (errno == EWOULDBLOCK) {
            return Error(kAlreadyRunning);
        }
        return Error::system(errno)
            .context(lock_path.string())
            .context("verrou de l'agent impossible");
    }
    return LockFile(std::move(fd).value());
}

// ---- configuration file ----

Result<Config> config_from_json_text(std::string_view text) {
    // Keys other than the six read below are ignored, and they disappear from the file at the next
    // write.
    auto parsed = parse_json_strict(text, kRecordMaxDepth);
    if (!parsed) {
        return std::move(parsed).error();
    }
    auto& j = parsed.value();
    if (!j.is_object()) {
        return Error("un objet JSON est attendu");
    }
    Config c;
    // The loop needs fields of one type, so the seed lands in a plain string first. Its text is
    // moved out of the parsed tree, copied into the wiping string, and then this buffer is zeroed.
    std::string seed;
    for (auto [key, field] : {std::pair{"device_id", &c.device_id}, std::pair{"name", &c.name},
                              std::pair{"seed", &seed}}) {
        auto it = j.find(key);
        if (it == j.end()) {
            return Error(std::string("champ « ") + key + " » manquant");
        }
        if (!it->is_string()) {
            return Error(std::string("« ") + key + " » doit être un texte");
        }
        *field = std::move(it->get_ref<std::string&>());
    }
    c.seed.assign(seed);
    wipe_memory(seed.data(), seed.size());
    for (auto [key, field] : {std::pair{"server", &c.server}, std::pair{"api_key", &c.api_key},
                              std::pair{"allow", &c.allow}}) {
        auto value = optional_text(j, key);
        if (!value) {
            return std::move(value).error();
        }
        *field = std::move(value).value();
    }
    return c;
}

// The returned text contains the seed in clear, in an ordinary string: the caller has to wipe it,
// as write_config does.
std::string config_to_json_text(const Config& c) {
    nlohmann::ordered_json j;
    j["device_id"] = c.device_id;
    j["name"] = c.name;
    j["seed"] = std::string_view(c.seed);
    auto opt = [](const std::optional<std::string>& v) {
        return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
    };
    // Unset settings are written as null, which config_from_json_text reads back as unset.
    j["server"] = opt(c.server);
    j["api_key"] = opt(c.api_key);
    j["allow"] = opt(c.allow);
    // The replace handler substitutes invalid UTF-8 in a value; the default handler would throw.
    std::string text = j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    auto& seed = j["seed"].get_ref<std::string&>();
    wipe_memory(seed.data(), seed.size());
    return text;
}

Status write_config(const fs::path& path, const Config& config) {
    if (auto made = prepare_config_folder(path); !made) {
        return made;
    }
    std::string text = config_to_json_text(config);
    // The result is held back so that the text is wiped whether or not the write succeeded.
    auto written = write_private_file(path, text);
    wipe_memory(text.data(), text.size());
    return written;
}

// ---- names, addresses, permissions ----

std::string sanitize_device_name(std::string_view text) {
    std::string kept;
    int count = 0;
    // Counts code points kept, not bytes: dropped control characters and '|' do not use up the 60.
    // Trimming comes after the cut, so the result can be shorter.
    for (std::size_t i = 0; i < text.size() && count < 60;) {
        char32_t cp = next_code_point(text, i);
        if (cp < 0x20 || cp == U'|' || (cp >= 0x7F && cp <= 0x9F)) {
            continue;
        }
        append_utf8(kept, cp);
        ++count;
    }
    std::string name(trim(kept));
    return name.empty() ? "PC" : name;
}

std::string default_device_name() {
    const char* name = std::getenv("COMPUTERNAME");
    if (!name) {
        name = std::getenv("HOSTNAME");
    }
    return sanitize_device_name(name ? name : "PC");
}

std::optional<std::string> normalize_server_address(std::string_view text) {
    std::string_view s = trim(text);
    while (!s.empty() && s.back() == '/') {
        s.remove_suffix(1);
    }
    if (s.empty()) {
        return std::nullopt;
    }
    std::string address(s);
    if (address.find("://") == std::string::npos) {
        address = "http://" + address;
    }
    for (std::string_view scheme : {"http://", "https://"}) {
        // An address must also name a host: "://" alone or "http://" with nothing after it is
        // refused.
        if (address.starts_with(scheme) && address.size() > scheme.size() &&
            address[scheme.size()] != '/' && address[scheme.size()] != ':') {
            return address;
        }
    }
    return std::nullopt;
}

// The text can only add to the default permissions, never take one away. Unknown words are
// skipped, and absent text reads as one empty word, which leaves the defaults.
PermissionSet parse_allow(const std::optional<std::string>& text) {
    PermissionSet set = default_permissions();
    std::string_view rest = text ? std::string_view(*text) : std::string_view();
    for (;;) {
        auto comma = rest.find(',');
        std::string word = lower_ascii(trim(rest.substr(0, comma)));
        if (word == "mouse" || word == "souris") {
            set.insert(Permission::ControlMouse);
        } else if (word == "keyboard" || word == "clavier") {
            set.insert(Permission::ControlKeyboard);
        }
        if (comma == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(comma + 1);
    }
    return set;
}

// ---- identity ----

Result<Identity> load_identity(const fs::path& config_path,
                               const std::optional<std::string>& name) {
    ensure_sodium();
    int read_errno = 0;
    auto content = read_file(config_path, &read_errno);
    if (!content) {
        if (read_errno != ENOENT) {
            // Present but unreadable (or no regular file): never replaced by a new identity.
            return std::move(content).error().context("configuration illisible");
        }
        std::array<unsigned char, 32> seed{};
        randombytes_buf(seed.data(), seed.size());
        unsigned char id[8];
        randombytes_buf(id, sizeof id);
        // Eight random bytes make 16 hex digits, plus one place for the terminating NUL.
        char hex[17];
        sodium_bin2hex(hex, sizeof hex, id, sizeof id);
        Config config;
        config.device_id = std::string("dev_") + hex;
        config.name = name ? sanitize_device_name(*name) : default_device_name();
        std::string seed_text = base64_encode(seed.data(), seed.size());
        config.seed.assign(seed_text);
        wipe_memory(seed_text.data(), seed_text.size());
        SigningKey key(seed);
        sodium_memzero(seed.data(), seed.size());
        // The identity is returned only once it is on disk; otherwise the next start would create
        // a different one.
        if (auto written = write_config(config_path, config); !written) {
            return std::move(written).error();
        }
        return Identity{std::move(config), std::move(key)};
    }
    auto config = config_from_json_text(content.value());
    // Wiped before the parse result is looked at, so the error path leaves no copy of the file
    // text either.
    wipe_memory(content->data(), content->size());
    if (!config) {
        return std::move(config).error().context("configuration illisible : " +
                                                 config_path.string());
    }
    // Changes the record in memory only; the new name reaches the file if a later write happens.
    if (name) {
        config->name = sanitize_device_name(*name);
    }
    auto seed_bytes = base64_decode(trim(config->seed));
    if (!seed_bytes) {
        return std::move(seed_bytes).error().context("graine illisible");
    }
    // The check must precede the copy below, which would run past the 32-byte array with a longer
    // seed.
    if (seed_bytes->size() != 32) {
        sodium_memzero(seed_bytes->data(), seed_bytes->size());
        return Error("la graine doit faire 32 octets");
    }
    std::array<unsigned char, 32> seed{};
    std::copy(seed_bytes->begin(), seed_bytes->end(), seed.begin());
    sodium_memzero(seed_bytes->data(), seed_bytes->size());
    SigningKey key(seed);
    sodium_memzero(seed.data(), seed.size());
    return Identity{std::move(config).value(), std::move(key)};
}

// An option wins over the stored value and replaces it in the file. An address that does not
// normalize counts as not given. The record is changed before it is written, so after a failed
// write it already holds the new values.
Result<RunSettings> apply_start_options(Config& config, const fs::path& config_path,
                                        const StartSettingsOptions& options) {
    bool changed = false;
    RunSettings run;
    auto candidate = options.server ? normalize_server_address(*options.server) : std::nullopt;
    // With no address known and a nonzero ui_mode, the run starts with an empty server, and a key
    // from the options is used without being stored.
    if (!candidate && options.ui_mode != 0 && !config.server) {
        run.api_key = options.api_key.value_or("");
    } else {
        std::optional<std::string> key_to_store = options.api_key;
        // Reached without any address only when ui_mode is 0. A key given as an option takes
        // precedence over the one typed at the prompt.
        if (!candidate && !config.server && options.prompt) {
            if (auto answer = options.prompt()) {
                candidate = normalize_server_address(answer->first);
                if (!options.api_key) {
                    key_to_store = std::string(trim(answer->second));
                }
            }
        }
        if (candidate && config.server != candidate) {
            config.server = candidate;
            changed = true;
        }
        if (key_to_store && config.api_key != key_to_store) {
            config.api_key = key_to_store;
            changed = true;
        }
        // The local fallback address serves this run only and is not stored, so a later start
        // without an address can prompt again.
        run.server = candidate ? *candidate : config.server.value_or("http://127.0.0.1:8000");
        run.api_key = config.api_key.value_or("");
    }
    if (options.allow && config.allow != options.allow) {
        config.allow = options.allow;
        changed = true;
    }
    if (changed) {
        if (auto written = write_config(config_path, config); !written) {
            return std::move(written).error();
        }
        std::string line = "Réglages retenus dans " + config_path.string() +
                           " : la prochaine fois, plus rien à saisir.\n";
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
    }
    return run;
}

}  // namespace vz
