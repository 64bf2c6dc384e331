// What the stand-in server knows and remembers: devices with their keys, pairing codes and state,
// the requests it received, the ICE servers it gives, and the answers the test scripted. The
// network thread and the test's threads share it; every method takes its one lock, and the waits
// sleep on its condition.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rendezvous/stand_in.hpp"

namespace vz::standin {

using Headers = std::vector<std::pair<std::string, std::string>>;

// SHA-256 of the text's bytes, 64 lower-case hex digits.
std::string sha256_hex(std::string_view text);

class Registry {
  public:
    // Loads the options' state file when one is given and exists; throws std::runtime_error when
    // it cannot be read.
    explicit Registry(const Options& options);

    // A device whose registration body was checked. Gives its new pairing code, or nothing when
    // the device id is known with another public key.
    std::optional<std::string> register_device(const std::string& device_id,
                                               const std::string& name, const std::string& platform,
                                               const std::string& public_key);
    // Pairs the device holding this code while the code is valid.
    std::optional<DeviceInfo> pair(const std::string& code);

    std::vector<DeviceInfo> devices() const;
    std::optional<DeviceInfo> device(const std::string& device_id) const;
    // The device as the controller's REST API lists it.
    nlohmann::json device_json(const DeviceInfo& info) const;

    // Agent links. A new authenticated link takes the device over; the older one going down
    // later does not make the device offline.
    std::uint64_t link_up(const std::string& device_id);
    void link_down(const std::string& device_id, std::uint64_t link);
    bool is_online(const std::string& device_id) const;
    bool wait_online(const std::string& device_id, bool online,
                     std::chrono::milliseconds limit) const;

    void add_received(Received received);
    std::vector<Received> received() const;
    std::optional<Received> wait_message(const std::string& type, std::size_t after,
                                         std::chrono::milliseconds limit) const;

    void add_request(Request request);
    std::vector<Request> requests() const;
    std::optional<Request> wait_request(const std::string& path, std::size_t after,
                                        std::chrono::milliseconds limit) const;

    void add_registration(std::string body);
    std::vector<std::string> registrations() const;
    bool wait_registrations(std::size_t count, std::chrono::milliseconds limit) const;

    void set_agent_link_fault(AgentLinkFault fault, int upgrade_status);
    std::pair<AgentLinkFault, int> agent_link_fault() const;
    void set_reply_script(const std::string& path, ReplyScript script);
    ReplyScript reply_script(const std::string& path) const;

    void set_ice_servers(std::vector<IceServer> servers);
    std::vector<IceServer> ice_servers() const;

    void set_last_upgrade(std::string target, Headers headers);
    Headers last_upgrade_headers() const;
    std::string last_upgrade_target() const;

    void log(const std::string& line) const;

  private:
    struct Device {
        DeviceInfo info;  // online and pairing_code are filled in when the info is read
        std::optional<std::string> code;
        std::int64_t code_expires_ms = 0;  // wall clock, Unix milliseconds
        std::vector<std::string> granted;
        std::uint64_t link = 0;  // the online link's number, 0 when offline
    };

    DeviceInfo info_locked(const Device& device) const;
    bool code_valid_locked(const Device& device) const;
    // The first of `items` (guarded by the lock) from index `after` on that matches, waiting for
    // it until the limit.
    template <class T, class Match>
    std::optional<T> wait_for_item(const std::vector<T>& items, std::size_t after,
                                   std::chrono::milliseconds limit, Match match) const;
    void load();
    void save_locked() const;

    const std::optional<std::filesystem::path> state_file_;
    const std::uint64_t code_lifetime_s_;
    const std::function<void(const std::string&)> log_;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::map<std::string, Device> devices_;
    std::uint64_t next_link_ = 1;
    std::vector<Received> received_;
    std::vector<Request> requests_;
    std::vector<std::string> registrations_;
    AgentLinkFault fault_ = AgentLinkFault::None;
    int upgrade_status_ = 0;
    std::map<std::string, ReplyScript> scripts_;
    std::vector<IceServer> ice_servers_;
    std::string last_upgrade_target_;
    Headers last_upgrade_headers_;
};

}  // namespace vz::standin
