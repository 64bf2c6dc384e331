#include "registry.hpp"

#include <sodium.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <stdexcept>

#include "fs_util.hpp"
#include "json_util.hpp"

namespace vz::standin {

namespace {

// Wall-clock time and not a steady clock, because code expiry times are kept in the state file and
// must still mean the same after a restart.
std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The first 16 hex digits stand for the first 8 bytes of the hash. The key is hashed as the text
// received, without decoding it.
std::string fingerprint_of(const std::string& public_key) {
    return sha256_hex(public_key).substr(0, 16);
}

// Judges by the end of the platform name alone: "x-laptop" gives "laptop", and a name with neither
// suffix, even an empty one, gives "desktop".
std::string machine_kind(const std::string& platform) {
    auto ends_with = [&](std::string_view suffix) {
        // The length test must come first, or the subtraction below would wrap around for a
        // platform shorter than the suffix.
        return platform.size() >= suffix.size() &&
               platform.compare(platform.size() - suffix.size(), suffix.size(), suffix) == 0;
    };
    if (ends_with("-laptop")) {
        return "laptop";
    }
    if (ends_with("-mini")) {
        return "mini";
    }
    return "desktop";
}

}  // namespace

std::string sha256_hex(std::string_view text) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    // Two hex digits for each of the 32 bytes, and one place for the terminating zero that
    // sodium_bin2hex writes: 65 characters.
    char hex[crypto_hash_sha256_BYTES * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
    return hex;
}

Registry::Registry(const Options& options)
    : state_file_(options.state_file),
      code_lifetime_s_(options.pairing_expires_in),
      log_(options.log),
      ice_servers_(options.ice_servers) {
    // sodium_init returns 1 when the library is already running, so a second registry in the same
    // process is fine; only a negative result is a failure.
    if (sodium_init() < 0) {
        throw std::runtime_error("libsodium cannot start");
    }
    // Runs without the mutex, as no other thread can know this object yet. An unreadable state
    // file makes the constructor throw.
    load();
}

// The callback must not call back into the registry: save_locked logs while the mutex is held.
void Registry::log(const std::string& line) const {
    if (log_) {
        log_(line);
    }
}

// Expired codes are not erased, they just stop counting, so a set code must be tested here before
// it is used. At the exact millisecond of expiry it is already invalid.
bool Registry::code_valid_locked(const Device& device) const {
    return device.code && now_ms() < device.code_expires_ms;
}

// Returns a copy in which the online flag and the pairing code are worked out at this moment; an
// expired code is left out.
DeviceInfo Registry::info_locked(const Device& device) const {
    DeviceInfo info = device.info;
    info.online = device.link != 0;
    if (code_valid_locked(device)) {
        info.pairing_code = device.code;
    }
    return info;
}

// Gives the device a fresh code, or nothing when the id is already known with a different public
// key, in which case no state changes. Registering again with the same key updates name and
// platform and replaces the old code, but keeps the pairing, the grants and a live link.
std::optional<std::string> Registry::register_device(const std::string& device_id,
                                                     const std::string& name,
                                                     const std::string& platform,
                                                     const std::string& public_key) {
    std::string code;
    {
        std::lock_guard lock(mutex_);
        auto found = devices_.find(device_id);
        if (found != devices_.end() && found->second.info.public_key != public_key) {
            return std::nullopt;
        }
        // Six digits that no other device holds while valid.
        for (;;) {
            char digits[8];
            // Draws evenly from 0 to 999999 and pads with zeros, so 42 becomes "000042".
            std::snprintf(digits, sizeof digits, "%06u", randombytes_uniform(1000000));
            code = digits;
            // pair() finds a device by its code alone, so two valid codes must not be equal. The
            // device's own old code is not counted, as it is about to be replaced.
            bool taken = std::any_of(devices_.begin(), devices_.end(), [&](const auto& entry) {
                return entry.first != device_id && code_valid_locked(entry.second) &&
                       *entry.second.code == code;
            });
            if (!taken) {
                break;
            }
        }
        Device& device = devices_[device_id];
        device.info.device_id = device_id;
        device.info.name = name;
        device.info.platform = platform;
        device.info.public_key = public_key;
        device.info.fingerprint = fingerprint_of(public_key);
        device.code = code;
        const std::int64_t now = now_ms();
        const std::int64_t max = std::numeric_limits<std::int64_t>::max();
        // Guards the sum against overflow: a lifetime too long for the clock's range is pinned to
        // the largest time and in effect never runs out. Otherwise seconds become milliseconds: a
        // lifetime of 600 at now = 1000000 expires at 1600000. A lifetime of 0 gives a code that
        // is already invalid.
        device.code_expires_ms = code_lifetime_s_ > static_cast<std::uint64_t>((max - now) / 1000)
                                     ? max
                                     : now + static_cast<std::int64_t>(code_lifetime_s_) * 1000;
        save_locked();
    }
    // Waiters are woken after the mutex is released, so that they do not wake just to block on it.
    changed_.notify_all();
    log("device " + device_id + " registered, pairing code " + code);
    return code;
}

// A code works once: a match clears it. Unknown, expired and used codes all give nothing, without
// telling which it was.
std::optional<DeviceInfo> Registry::pair(const std::string& code) {
    std::optional<DeviceInfo> paired;
    {
        std::lock_guard lock(mutex_);
        for (auto& [id, device] : devices_) {
            if (code_valid_locked(device) && *device.code == code) {
                device.info.paired = true;
                device.code.reset();
                device.code_expires_ms = 0;
                save_locked();
                // Taken after the changes, so the returned copy says paired and carries no code.
                paired = info_locked(device);
                break;
            }
        }
    }
    if (paired) {
        changed_.notify_all();
        log("device " + paired->device_id + " paired");
    }
    return paired;
}

std::vector<DeviceInfo> Registry::devices() const {
    std::lock_guard lock(mutex_);
    std::vector<DeviceInfo> out;
    for (const auto& [id, device] : devices_) {
        out.push_back(info_locked(device));
    }
    return out;
}

std::optional<DeviceInfo> Registry::device(const std::string& device_id) const {
    std::lock_guard lock(mutex_);
    auto found = devices_.find(device_id);
    if (found == devices_.end()) {
        return std::nullopt;
    }
    return info_locked(found->second);
}

// The grants are not part of DeviceInfo and are looked up now, so they can be newer than the rest
// of the snapshot passed in. This takes the mutex itself and must not be called with it held.
nlohmann::json Registry::device_json(const DeviceInfo& info) const {
    std::vector<std::string> granted;
    {
        std::lock_guard lock(mutex_);
        auto found = devices_.find(info.device_id);
        if (found != devices_.end()) {
            granted = found->second.granted;
        }
    }
    return {{"device_id", info.device_id},
            {"id", info.device_id},
            {"name", info.name},
            {"platform", info.platform},
            {"kind", machine_kind(info.platform)},
            {"fingerprint", info.fingerprint},
            {"online", info.online},
            {"paired", info.paired},
            {"granted", granted}};
}

// Each connection gets a number of its own, which the caller hands back to link_down. A new link
// replaces an older one. As 0 means offline, the counter has to start above it.
std::uint64_t Registry::link_up(const std::string& device_id) {
    std::uint64_t link;
    {
        std::lock_guard lock(mutex_);
        link = next_link_++;
        devices_[device_id].link = link;
    }
    changed_.notify_all();
    log("device " + device_id + " online");
    return link;
}

void Registry::link_down(const std::string& device_id, std::uint64_t link) {
    {
        std::lock_guard lock(mutex_);
        auto found = devices_.find(device_id);
        // Ignores the end of a link that has been replaced. If a device reconnects as link 2
        // before link 1 is seen to close, link_down for 1 finds 2 and leaves the device online.
        if (found == devices_.end() || found->second.link != link) {
            return;
        }
        found->second.link = 0;
    }
    changed_.notify_all();
    log("device " + device_id + " offline");
}

bool Registry::is_online(const std::string& device_id) const {
    std::lock_guard lock(mutex_);
    auto found = devices_.find(device_id);
    return found != devices_.end() && found->second.link != 0;
}

// Returns true at once if the state already holds, and false if it still does not at the limit. An
// unknown device counts as offline, so waiting for offline succeeds for it.
bool Registry::wait_online(const std::string& device_id, bool online,
                           std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] {
        auto found = devices_.find(device_id);
        return (found != devices_.end() && found->second.link != 0) == online;
    });
}

// Logs each message, whatever its type or sender. A grant from a known device also updates that
// device before the message is logged, so a test woken by it sees the new permissions.
void Registry::add_received(Received received) {
    {
        std::lock_guard lock(mutex_);
        // This refers into `received`, so the work on it must be finished before the move into the
        // log below.
        const auto& message = received.message;
        if (message.is_object() && message.value("type", "") == "grant") {
            auto found = devices_.find(received.device_id);
            if (found != devices_.end()) {
                Device& device = found->second;
                // A grant replaces the earlier list and does not add to it. With "permissions":
                // ["a", 3] the device ends up with just "a"; with no such list it has none.
                device.granted.clear();
                if (auto p = message.find("permissions"); p != message.end() && p->is_array()) {
                    for (const auto& name : *p) {
                        if (name.is_string()) {
                            device.granted.push_back(name.get<std::string>());
                        }
                    }
                }
                if (auto p = message.find("platform"); p != message.end() && p->is_string()) {
                    device.info.platform = p->get<std::string>();
                }
                save_locked();
            }
        }
        received_.push_back(std::move(received));
    }
    changed_.notify_all();
}

std::vector<Received> Registry::received() const {
    std::lock_guard lock(mutex_);
    return received_;
}

// The vector must be one of the members that mutex_ guards; it is passed by reference because it
// grows during the wait. Items before index `after` are ignored: a test notes the log's size,
// acts, and waits from there so that older matches do not count. The result is a copy of the first
// match, or nothing at the limit.
template <class T, class Match>
std::optional<T> Registry::wait_for_item(const std::vector<T>& items, std::size_t after,
                                         std::chrono::milliseconds limit, Match match) const {
    std::unique_lock lock(mutex_);
    std::optional<T> found;
    // Each wake-up scans again from `after`, so a notification about something else does no harm
    // and no reference is held while the vector may reallocate.
    changed_.wait_for(lock, limit, [&] {
        for (std::size_t i = after; i < items.size(); ++i) {
            if (match(items[i])) {
                found = items[i];
                return true;
            }
        }
        return false;
    });
    return found;
}

std::optional<Received> Registry::wait_message(const std::string& type, std::size_t after,
                                               std::chrono::milliseconds limit) const {
    return wait_for_item(received_, after, limit, [&](const Received& received) {
        return received.message.is_object() && received.message.value("type", "") == type;
    });
}

void Registry::add_request(Request request) {
    {
        std::lock_guard lock(mutex_);
        requests_.push_back(std::move(request));
    }
    changed_.notify_all();
}

std::vector<Request> Registry::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::optional<Request> Registry::wait_request(const std::string& path, std::size_t after,
                                              std::chrono::milliseconds limit) const {
    return wait_for_item(requests_, after, limit, [&](const Request& request) {
        // Compares without the query: "/a?b=1" matches "/a". When there is no question mark, find
        // gives npos and substr keeps the whole target.
        return request.target.substr(0, request.target.find('?')) == path;
    });
}

void Registry::add_registration(std::string body) {
    {
        std::lock_guard lock(mutex_);
        registrations_.push_back(std::move(body));
    }
    changed_.notify_all();
}

std::vector<std::string> Registry::registrations() const {
    std::lock_guard lock(mutex_);
    return registrations_;
}

// Counts all registrations since the start, not those after this call. To wait for one more, pass
// the current number plus one.
bool Registry::wait_registrations(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return registrations_.size() >= count; });
}

// Both values change under one lock, so agent_link_fault() cannot return the new fault with the
// old status.
void Registry::set_agent_link_fault(AgentLinkFault fault, int upgrade_status) {
    std::lock_guard lock(mutex_);
    fault_ = fault;
    upgrade_status_ = upgrade_status;
}

std::pair<AgentLinkFault, int> Registry::agent_link_fault() const {
    std::lock_guard lock(mutex_);
    return {fault_, upgrade_status_};
}

void Registry::set_reply_script(const std::string& path, ReplyScript script) {
    std::lock_guard lock(mutex_);
    scripts_[path] = std::move(script);
}

// A path without a script gives a default-made ReplyScript, so callers need no separate test. The
// match is on the exact path.
ReplyScript Registry::reply_script(const std::string& path) const {
    std::lock_guard lock(mutex_);
    auto found = scripts_.find(path);
    return found == scripts_.end() ? ReplyScript{} : found->second;
}

void Registry::set_ice_servers(std::vector<IceServer> servers) {
    std::lock_guard lock(mutex_);
    ice_servers_ = std::move(servers);
}

std::vector<IceServer> Registry::ice_servers() const {
    std::lock_guard lock(mutex_);
    return ice_servers_;
}

// Keeps the latest upgrade only. Target and headers are read by separate calls, so an upgrade in
// between can make them belong to different requests.
void Registry::set_last_upgrade(std::string target, Headers headers) {
    std::lock_guard lock(mutex_);
    last_upgrade_target_ = std::move(target);
    last_upgrade_headers_ = std::move(headers);
}

Headers Registry::last_upgrade_headers() const {
    std::lock_guard lock(mutex_);
    return last_upgrade_headers_;
}

std::string Registry::last_upgrade_target() const {
    std::lock_guard lock(mutex_);
    return last_upgrade_target_;
}

// ---- state file ----
//
// {"devices":[{"device_id","name","platform","public_key","paired","pairing_code",
//              "code_expires_ms","granted"}]}

void Registry::load() {
    // Without a state file the registry starts empty and lives in memory alone.
    if (!state_file_) {
        return;
    }
    int error_number = 0;
    auto text = read_file(*state_file_, &error_number);
    if (!text) {
        // A missing file is the normal first start. Other read errors must stop the start, because
        // going on with an empty registry would let the next save overwrite the saved devices.
        if (error_number == ENOENT) {
            return;
        }
        throw std::runtime_error("state file: " + text.error().text());
    }
    auto json = parse_json_strict(*text, kRecordMaxDepth);
    if (!json) {
        throw std::runtime_error("state file: " + json.error().text());
    }
    try {
        // All the fields are required: at() throws for a missing one and the handler below turns
        // that into a state file error. The pairing code must be present too, but may be null.
        for (const auto& entry : json->at("devices")) {
            Device device;
            device.info.device_id = entry.at("device_id").get<std::string>();
            device.info.name = entry.at("name").get<std::string>();
            device.info.platform = entry.at("platform").get<std::string>();
            device.info.public_key = entry.at("public_key").get<std::string>();
            // The fingerprint is not in the file; computing it from the key keeps the two in
            // agreement.
            device.info.fingerprint = fingerprint_of(device.info.public_key);
            device.info.paired = entry.at("paired").get<bool>();
            if (!entry.at("pairing_code").is_null()) {
                device.code = entry.at("pairing_code").get<std::string>();
            }
            // The expiry is an absolute time, so a code that ran out while the server was down is
            // not valid after the restart. No link is restored, as the old connections are gone.
            device.code_expires_ms = entry.at("code_expires_ms").get<std::int64_t>();
            device.granted = entry.at("granted").get<std::vector<std::string>>();
            devices_[device.info.device_id] = std::move(device);
        }
    } catch (const nlohmann::json::exception& e) {
        throw std::runtime_error(std::string("state file: ") + e.what());
    }
}

// Rewrites the whole file from the device map on each change. The caller holds the mutex, so the
// file shows one consistent state and two saves cannot overlap.
void Registry::save_locked() const {
    if (!state_file_) {
        return;
    }
    auto list = nlohmann::json::array();
    for (const auto& [id, device] : devices_) {
        // A used code is written as null, the form load() expects. An expired one is still
        // written, along with its time, and stays invalid when read back.
        list.push_back({{"device_id", id},
                        {"name", device.info.name},
                        {"platform", device.info.platform},
                        {"public_key", device.info.public_key},
                        {"paired", device.info.paired},
                        {"pairing_code", device.code ? nlohmann::json(*device.code) : nullptr},
                        {"code_expires_ms", device.code_expires_ms},
                        {"granted", device.granted}});
    }
    nlohmann::json state = {{"devices", std::move(list)}};
    auto written = write_private_file(*state_file_, state.dump(2) + "\n");
    if (!written) {
        // The registry stays right in memory; a test that restarts will see the loss.
        log("state file not written: " + written.error().text());
    }
}

}  // namespace vz::standin
