// What the stand-in server knows and remembers: devices with their keys, pairing codes and state,
// the requests it received, and the answers the test scripted. The network thread and the test's
// threads share it; every method takes its one lock, and the waits sleep on its condition.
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
#include <utility>
#include <vector>

#include "rendezvous/stand_in.hpp"

namespace vz::standin {

using Headers = std::vector<std::pair<std::string, std::string>>;

class Registry {
  public:
    // Loads the state file when one is given and exists; throws std::runtime_error when it
    // cannot be read.
    Registry(std::optional<std::filesystem::path> state_file, std::uint64_t code_lifetime_s,
             std::function<void(const std::string&)> log);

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

    void add_registration(std::string body);
    std::vector<std::string> registrations() const;
    bool wait_registrations(std::size_t count, std::chrono::milliseconds limit) const;

    void set_agent_link_fault(AgentLinkFault fault, int upgrade_status);
    std::pair<AgentLinkFault, int> agent_link_fault() const;
    void set_registration_script(RegistrationScript script);
    RegistrationScript registration_script() const;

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
    std::vector<std::string> registrations_;
    AgentLinkFault fault_ = AgentLinkFault::None;
    int upgrade_status_ = 0;
    RegistrationScript registration_script_;
    std::string last_upgrade_target_;
    Headers last_upgrade_headers_;
};

}  // namespace vz::standin
