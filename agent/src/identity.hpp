// The agent's identity, configuration file and single-instance lock.
//
// The configuration folder and its two files (config.json and config.lock) are shared with the
// stand-alone agent program; every start takes the lock before it reads the configuration, so one
// identity is never used by two agents at once.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "device_key.hpp"
#include "error.hpp"
#include "fs_util.hpp"
#include "permission.hpp"

namespace vz {

inline constexpr const char* kAgentFolder = "korvash-rezoza-rizoz";
inline constexpr const char* kAlreadyRunning =
    "L'voriz Adarir tourne déjà sur cet appareil (une seule instance à la fois : VELMORA Zivaze "
    "ou rezoza-rizoz.exe).";

// Zeroes memory that held a secret.
void wipe_memory(void* data, std::size_t size);

// An allocator whose memory is wiped before it is given back.
template <class T>
struct WipingAllocator {
    using value_type = T;
    WipingAllocator() = default;
    template <class U>
    WipingAllocator(const WipingAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
    void deallocate(T* p, std::size_t n) noexcept {
        wipe_memory(p, n * sizeof(T));
        std::allocator<T>().deallocate(p, n);
    }
    template <class U>
    bool operator==(const WipingAllocator<U>&) const noexcept {
        return true;
    }
};

// Text that is wiped from memory when it is freed: the seed of the device key. (Texts up to 15
// bytes stay inside the object; a seed's 44 characters never do.)
using SecretText = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;

struct Config {
    std::string device_id;  // "dev_" + 16 lower-case hex digits
    std::string name;
    SecretText seed;  // standard Base64 of the 32-byte Ed25519 seed
    std::optional<std::string> server;
    std::optional<std::string> api_key;
    std::optional<std::string> allow;
    bool operator==(const Config&) const = default;
};

// An open lock file holding the exclusive lock; closing it releases the lock.
class LockFile {
  public:
    LockFile() = default;
    explicit LockFile(UniqueFd fd) : fd_(std::move(fd)) {}
    void close() { fd_.reset(); }
    bool is_open() const { return static_cast<bool>(fd_); }

  private:
    UniqueFd fd_;
};

struct Identity {
    Config config;
    SigningKey key;
};

using Prompt = std::function<std::optional<std::pair<std::string, std::string>>()>;

// The start options that apply_start_options looks at.
struct StartSettingsOptions {
    std::optional<std::string> server;
    std::optional<std::string> api_key;
    std::optional<std::string> allow;
    Prompt prompt;
    std::uint8_t ui_mode = 2;
};

// Server address and API key of this run.
struct RunSettings {
    std::string server;
    std::string api_key;
};

// The given path, else <config folder>/korvash-rezoza-rizoz/config.json.
std::filesystem::path agent_config_path(const std::optional<std::filesystem::path>& given);

Result<LockFile> take_agent_lock(const std::filesystem::path& config_path);

// Reads the configuration, or makes and writes a new identity when the file does not exist.
Result<Identity> load_identity(const std::filesystem::path& config_path,
                               const std::optional<std::string>& name);

// Applies the start options to the record, writing it when something changed.
Result<RunSettings> apply_start_options(Config& config, const std::filesystem::path& config_path,
                                        const StartSettingsOptions& options);

PermissionSet parse_allow(const std::optional<std::string>& text);
std::optional<std::string> normalize_server_address(std::string_view text);
std::string sanitize_device_name(std::string_view text);
// COMPUTERNAME when set (even empty), else HOSTNAME when set, else "PC"; cleaned.
std::string default_device_name();

Result<Config> config_from_json_text(std::string_view text);
std::string config_to_json_text(const Config& config);
Status write_config(const std::filesystem::path& path, const Config& config);

}  // namespace vz
