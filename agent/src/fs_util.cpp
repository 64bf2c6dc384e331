#include "fs_util.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace vz {

namespace fs = std::filesystem;

namespace {

fs::path xdg_dir(const char* variable, const fs::path& below_home) {
    if (const char* xdg = std::getenv(variable); xdg && *xdg == '/') {
        return xdg;
    }
    if (const char* home = std::getenv("HOME"); home && *home) {
        return fs::path(home) / below_home;
    }
    return ".";
}

}  // namespace

fs::path user_config_dir() {
    return xdg_dir("XDG_CONFIG_HOME", ".config");
}

fs::path user_data_dir() {
    return xdg_dir("XDG_DATA_HOME", fs::path(".local") / "share");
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

static Status write_all(int fd, std::string_view content) {
    while (!content.empty()) {
        ssize_t n = ::write(fd, content.data(), content.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return Error::system(errno);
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
