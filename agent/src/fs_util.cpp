#include "fs_util.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace vz {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> xdg_dir(const char* variable, const fs::path& below_home) {
    if (const char* xdg = std::getenv(variable); xdg && *xdg == '/') {
        return xdg;
    }
    if (auto home = user_home_dir()) {
        return *home / below_home;
    }
    return std::nullopt;
}

// The folder that one line of user-dirs.dirs gives to name: name="$HOME/..." or name="/...",
// where a backslash takes the next character as it is. Nothing for any other line.
std::optional<fs::path> user_dirs_entry(std::string_view line, std::string_view name) {
    auto skip_blanks = [&line] {
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
            line.remove_prefix(1);
        }
    };
    skip_blanks();
    if (!line.starts_with(name)) {
        return std::nullopt;
    }
    line.remove_prefix(name.size());
    skip_blanks();
    if (!line.starts_with('=')) {
        return std::nullopt;
    }
    line.remove_prefix(1);
    skip_blanks();
    if (!line.starts_with('"')) {
        return std::nullopt;
    }
    line.remove_prefix(1);
    std::string value;
    bool closed = false;
    for (std::size_t i = 0; i < line.size() && !closed; ++i) {
        if (line[i] == '\\' && i + 1 < line.size()) {
            value += line[++i];
        } else if (line[i] == '"') {
            closed = true;
        } else {
            value += line[i];
        }
    }
    if (!closed) {
        return std::nullopt;
    }
    constexpr std::string_view kHome = "$HOME";
    if (value.starts_with(kHome) && (value.size() == kHome.size() || value[kHome.size()] == '/')) {
        auto home = user_home_dir();
        if (!home) {
            return std::nullopt;
        }
        return fs::path(home->string() + value.substr(kHome.size()));
    }
    if (value.starts_with('/')) {
        return fs::path(value);
    }
    return std::nullopt;
}

}  // namespace

fs::path user_config_dir() {
    return xdg_dir("XDG_CONFIG_HOME", ".config").value_or(".");
}

fs::path user_data_dir() {
    return xdg_dir("XDG_DATA_HOME", fs::path(".local") / "share").value_or(".");
}

std::optional<fs::path> user_home_dir() {
    if (const char* home = std::getenv("HOME"); home && *home) {
        return fs::path(home);
    }
    return std::nullopt;
}

std::optional<fs::path> user_pictures_dir() {
    constexpr const char* kName = "XDG_PICTURES_DIR";
    if (auto config = xdg_dir("XDG_CONFIG_HOME", ".config")) {
        if (auto listed = read_file(*config / "user-dirs.dirs")) {
            std::optional<fs::path> found;  // the last line that sets it wins
            std::string_view rest = listed.value();
            while (!rest.empty()) {
                auto end = rest.find('\n');
                if (auto entry = user_dirs_entry(rest.substr(0, end), kName)) {
                    found = std::move(entry);
                }
                rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
            }
            if (found) {
                return found;
            }
        }
    }
    return xdg_dir(kName, "Pictures");
}

// Creates every missing folder of the path with mode 0700; existing ones are left alone.
Status create_private_dirs(const fs::path& dir) {
    if (dir.empty()) {
        return ok();
    }
    fs::path partial;
    for (const auto& part : dir) {
        partial /= part;
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
            return Error::system(errno);
        }
    }
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) {
        return Error::system(errno);
    }
    if (!S_ISDIR(st.st_mode)) {
        return Error::system(ENOTDIR);
    }
    return ok();
}

Status write_all(int fd, std::string_view content) {
    while (!content.empty()) {
        ssize_t n = ::write(fd, content.data(), content.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return Error::system(errno);
        }
        if (n == 0) {
            return Error("aucun octet écrit");
        }
        content.remove_prefix(static_cast<std::size_t>(n));
    }
    return ok();
}

Result<std::string> read_file(const fs::path& path, int* error_number) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (error_number) {
            *error_number = errno;
        }
        return Error::system(errno);
    }
    std::string content;
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            int e = errno;
            ::close(fd);
            if (error_number) {
                *error_number = e;
            }
            return Error::system(e);
        }
        if (n == 0) {
            break;
        }
        content.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return content;
}

Status write_private_file(const fs::path& path, std::string_view content) {
    fs::path folder = path.parent_path();
    if (auto made = create_private_dirs(folder); !made) {
        return made;
    }
    std::string tmpl = (folder / ("." + path.filename().string() + ".XXXXXX")).string();
    int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);  // mode 0600
    if (fd < 0) {
        return Error::system(errno);
    }
    auto fail = [&](int e) {
        ::close(fd);
        ::unlink(tmpl.c_str());
        return Status(Error::system(e));
    };
    if (auto written = write_all(fd, content); !written) {
        ::close(fd);
        ::unlink(tmpl.c_str());
        return written;
    }
    if (::fsync(fd) != 0) {
        return fail(errno);
    }
    if (::close(fd) != 0) {
        ::unlink(tmpl.c_str());
        return Error::system(errno);
    }
    if (::rename(tmpl.c_str(), path.c_str()) != 0) {
        int e = errno;
        ::unlink(tmpl.c_str());
        return Error::system(e);
    }
    int dir = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return ok();
}

}  // namespace vz
