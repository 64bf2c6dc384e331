// File helpers for the files this program keeps: private folders (0700), atomic private writes
// (0600), and reads that take only a regular file of bounded size, never follow a symbolic link
// and never block (a FIFO or a device in a file's place is refused, not waited on). Every error
// names the path it is about.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "error.hpp"

namespace vz {

// A file descriptor that closes itself.
class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        reset(std::exchange(other.fd_, -1));
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // Closes the descriptor held (if any) and holds `fd` instead.
    void reset(int fd = -1);
    // Gives the descriptor up without closing it.
    int release() { return std::exchange(fd_, -1); }

  private:
    int fd_ = -1;
};

// The user's folders: the XDG variable when it holds an absolute path, else the usual folder
// below $HOME, else ".". The configuration folder stands for the roaming application data.
std::filesystem::path user_config_dir();  // $XDG_CONFIG_HOME, ~/.config
std::filesystem::path user_data_dir();    // $XDG_DATA_HOME, ~/.local/share

// $HOME; nothing when it is unset or empty.
std::optional<std::filesystem::path> user_home_dir();

// The user's Pictures folder as xdg-user-dir finds it: XDG_PICTURES_DIR as user-dirs.dirs in the
// configuration folder sets it ("$HOME/..." or an absolute path), else the variable itself when it
// holds an absolute path, else ~/Pictures; nothing without $HOME. The folder may not exist.
std::optional<std::filesystem::path> user_pictures_dir();

// Creates every missing folder of the path with mode 0700; existing ones are left alone.
Status create_private_dirs(const std::filesystem::path& dir);
// The same for a folder that belongs to this program alone: when it exists already and is the
// user's, it is set back to 0700.
Status create_own_folder(const std::filesystem::path& dir);

// The largest file read_file takes unless told otherwise.
inline constexpr std::size_t kFileSizeLimit = std::size_t{1} << 20;

// Opens a file of ours with `flags` (O_CLOEXEC, O_NOFOLLOW and O_NONBLOCK are added) and
// accepts it only when it is a regular file. `error_number` receives errno on failure (ENOENT:
// the file does not exist; ELOOP: a symbolic link; EINVAL: not a regular file).
Result<UniqueFd> open_regular_file(const std::filesystem::path& path, int flags,
                                   int* error_number = nullptr, unsigned mode = 0600);

// The whole file, opened as above, at most `max_size` bytes (EFBIG beyond).
Result<std::string> read_file(const std::filesystem::path& path, int* error_number = nullptr,
                              std::size_t max_size = kFileSizeLimit);

// Writes all of content, going on after interrupted writes; a write that takes no byte fails.
Status write_all(int fd, std::string_view content);

// Writes a file atomically (temporary file, fsync, rename) with mode 0600, creating missing
// folders with mode 0700. A file already there is replaced, whatever its mode; a symbolic link
// in its place is replaced, never followed.
Status write_private_file(const std::filesystem::path& path, std::string_view content);

}  // namespace vz
