/*
 * Finds the user's folders from the environment and reads, writes and creates files through POSIX
 * calls, returning failures as Errors that usually name the path. Reading goes through
 * open_regular_file, which checks what it has opened before a byte is read. Writing fills a
 * temporary file next to the target and renames it into place, after the missing folders have been
 * created.
 */
#include "fs_util.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace vz {

namespace fs = std::filesystem;

// "path: what went wrong", with the plain words for the refusals of open_regular_file.
static Error file_error(const fs::path& path, int error_number) {
    switch (error_number) {
        case ELOOP:
            return Error("lien symbolique refusé").context(path.string());
        case EINVAL:
            // EINVAL is the number that open_regular_file itself picks for anything other than a
            // regular file.
            return Error("pas un fichier ordinaire").context(path.string());
        default:
            return Error::system(error_number).context(path.string());
    }
}

void UniqueFd::reset(int fd) {
    // A negative number means that nothing is held. The old descriptor is closed first, so fd must
    // not be the one already held.
    if (fd_ >= 0) {
        ::close(fd_);
    }
    fd_ = fd;
}

namespace {

std::optional<fs::path> xdg_dir(const char* variable, const fs::path& below_home) {
    // A relative or empty value counts as unset, and the folder below the home is used instead.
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
    // A longer name with the same start gets past this test but fails at the "=":
    // XDG_PICTURES_DIR_OLD leaves "_OLD" in front of it.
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
        // The escape is handled before the quote test, so \" becomes part of the value instead of
        // ending it. A backslash that ends the line has nothing to escape and is kept, but the
        // value is then unclosed and refused.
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
    // The character after $HOME must be a slash or the end, so "$HOMEWORK/x" is not expanded and
    // is refused below as not absolute. With the home /home/u, "$HOME/Images" gives
    // /home/u/Images.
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
    // With neither an absolute variable nor a home, the current directory stands in.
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
        // The listed folder takes precedence over the environment variable. A file that is absent
        // or unreadable is no error: the search goes on to the fallback at the end.
        if (auto listed = read_file(*config / "user-dirs.dirs")) {
            std::optional<fs::path> found;  // the last line that sets it wins
            std::string_view rest = listed.value();
            while (!rest.empty()) {
                auto end = rest.find('\n');
                if (auto entry = user_dirs_entry(rest.substr(0, end), kName)) {
                    found = std::move(entry);
                }
                // A last line without a newline gives npos: substr then takes all that is left,
                // and removing the whole rest ends the loop.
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
    // For /a/b the steps are /, /a and /a/b, so each parent exists before its child is made.
    for (const auto& part : dir) {
        partial /= part;
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
            return file_error(partial, errno);
        }
    }
    // EEXIST above also covers a plain file of that name, so the end result is checked here. stat
    // follows links, so a link to a folder is accepted.
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) {
        return file_error(dir, errno);
    }
    if (!S_ISDIR(st.st_mode)) {
        return file_error(dir, ENOTDIR);
    }
    return ok();
}

Status write_all(int fd, std::string_view content) {
    while (!content.empty()) {
        // write may take only part of the content; what it took is cut from the front and the loop
        // goes on with the remainder.
        ssize_t n = ::write(fd, content.data(), content.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return Error::system(errno);
        }
        // Without this exit, a write that makes no progress would repeat forever.
        if (n == 0) {
            return Error("aucun octet écrit");
        }
        content.remove_prefix(static_cast<std::size_t>(n));
    }
    return ok();
}

Status create_own_folder(const fs::path& dir) {
    if (auto made = create_private_dirs(dir); !made) {
        return made;
    }
    if (dir.empty()) {
        return ok();
    }
    // The owner check and the mode change both work on this descriptor, so they concern the same
    // folder even if the path changes meanwhile. O_NOFOLLOW makes the open fail when the last part
    // of the path is a link.
    UniqueFd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!folder || ::fstat(folder.get(), &st) != 0) {
        return file_error(dir, errno);
    }
    // Only a folder owned by the effective user is tightened, for example from 0755 to 0700; one
    // that belongs to somebody else is left as it is and still gives success.
    if (st.st_uid == ::geteuid() && (st.st_mode & 0777) != 0700 &&
        ::fchmod(folder.get(), 0700) != 0) {
        return file_error(dir, errno);
    }
    return ok();
}

Result<UniqueFd> open_regular_file(const fs::path& path, int flags, int* error_number,
                                   unsigned mode) {
    auto fail = [&](int e) -> Result<UniqueFd> {
        if (error_number) {
            *error_number = e;
        }
        return file_error(path, e);
    };
    // O_NONBLOCK keeps the open from waiting on a FIFO that has no other end. The type is then
    // read from the descriptor, so it is that of the file really opened.
    UniqueFd fd(::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, mode));
    if (!fd) {
        return fail(errno);
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        return fail(errno);
    }
    if (!S_ISREG(st.st_mode)) {
        return fail(EINVAL);
    }
    return fd;
}

Result<std::string> read_file(const fs::path& path, int* error_number, std::size_t max_size) {
    auto fd = open_regular_file(path, O_RDONLY, error_number);
    if (!fd) {
        return std::move(fd).error();
    }
    constexpr std::size_t kChunk = 8192;
    std::string content;
    for (;;) {
        // Read straight into the text; one byte past the limit is enough to refuse the file.
        const std::size_t have = content.size();
        // The text grows by a chunk and is cut back to what arrived. A failed read restores the
        // earlier length, so a retry after EINTR continues at the same place.
        content.resize(have + kChunk);
        ssize_t n = ::read(fd->get(), content.data() + have, kChunk);
        content.resize(have + static_cast<std::size_t>(n > 0 ? n : 0));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            int e = errno;
            if (error_number) {
                *error_number = e;
            }
            return file_error(path, e);
        }
        if (n == 0) {
            return content;
        }
        // A file of exactly max_size bytes passes. Testing after each read keeps the text at most
        // one chunk above the limit, however large the file is.
        if (content.size() > max_size) {
            if (error_number) {
                *error_number = EFBIG;
            }
            return Error("fichier trop grand (plus de " + std::to_string(max_size) + " octets)")
                .context(path.string());
        }
    }
}

Status write_private_file(const fs::path& path, std::string_view content) {
    fs::path folder = path.parent_path();
    if (auto made = create_private_dirs(folder); !made) {
        return made;
    }
    // The temporary file sits in the target's folder because rename cannot cross file systems. For
    // a.json the pattern is .a.json.XXXXXX; mkostemp replaces the X's in place, so tmpl then holds
    // the real name for unlink and rename.
    std::string name = ".";
    name += path.filename().native();
    name += ".XXXXXX";
    std::string tmpl = (folder / name).string();
    UniqueFd fd(::mkostemp(tmpl.data(), O_CLOEXEC));  // mode 0600
    if (!fd) {
        return file_error(path, errno);
    }
    auto fail = [&](Error error) {
        ::unlink(tmpl.c_str());
        return Status(std::move(error).context(path.string()));
    };
    if (auto written = write_all(fd.get(), content); !written) {
        return fail(std::move(written).error());
    }
    // The content must reach the disk before the rename, or a crash could leave the final name on
    // an incomplete file.
    if (::fsync(fd.get()) != 0) {
        return fail(Error::system(errno));
    }
    // release() gives up the descriptor so that it is closed only once, here, where an error can
    // still be reported.
    if (::close(fd.release()) != 0) {
        return fail(Error::system(errno));
    }
    // The rename replaces an existing target in one step: a reader opens either the old content or
    // the new, whole. The target also takes on the temporary file's mode.
    if (::rename(tmpl.c_str(), path.c_str()) != 0) {
        return fail(Error::system(errno));
    }
    // Syncing the folder makes the new name itself last through a crash. The file is already in
    // place by now, so a failure here does not change the result.
    UniqueFd dir(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir) {
        ::fsync(dir.get());
    }
    return ok();
}

}  // namespace vz
