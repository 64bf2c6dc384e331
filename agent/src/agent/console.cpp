/*
 * Feeds console lines to the agent and works out its machine type. A background thread buffers
 * input, cuts it at newlines and sends the trimmed lines on a channel; its owner signals an
 * eventfd to wake it and end it. Separately, the probe packs a chassis code and a battery count
 * from sysfs into one text line, which a second function, needing no file system, turns into a
 * platform name.
 */
#include "agent/console.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <optional>
#include <system_error>
#include <vector>

#include "text.hpp"

namespace vz {

namespace {

// The whole text must be one number: "+9" gives 9, while "", "-1", "9x" and a value beyond 32 bits
// give nothing.
std::optional<std::uint32_t> read_u32(std::string_view text) {
    text = trim(text);
    if (text.starts_with('+')) {
        text.remove_prefix(1);
    }
    std::uint32_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// Null means the code settles nothing, and the caller tries the next one.
const char* platform_of_code(std::uint32_t code) {
    switch (code) {
        case 3:
        case 4:
        case 5:
        case 6:
        case 7:
        case 13:
        case 15:
        case 16:
        case 17:
        case 23:
            return "windows";
        case 8:
        case 9:
        case 10:
        case 11:
        case 14:
        case 30:
        case 31:
        case 32:
            return "windows-laptop";
        case 34:
        case 35:
        case 36:
            return "windows-mini";
        default:
            return nullptr;
    }
}

std::string read_first_line(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

}  // namespace

void console_reader_thread(int fd, Sender<std::string> lines, int stop_fd) {
    std::string pending;
    char buf[4096];
    bool at_end = false;
    while (!at_end) {
        auto newline = pending.find('\n');
        // Polls only when no complete line is buffered, so several lines from one read all go out
        // before a stop is noticed.
        if (newline == std::string::npos) {
            if (stop_fd >= 0) {
                pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
                int ready = ::poll(fds, 2, -1);
                if (ready < 0 && errno == EINTR) {
                    continue;
                }
                if (ready < 0 || fds[1].revents != 0) {
                    break;
                }
            }
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n > 0) {
                pending.append(buf, static_cast<std::size_t>(n));
                continue;
            }
            if (n < 0) {
                break;  // a read error ends the console
            }
            at_end = true;  // end of input: a last unterminated line still counts
            if (pending.empty()) {
                break;
            }
            // After "a\nb" and end of input, "b" is left; the buffer's size stands in for its
            // missing newline.
            newline = pending.size();
        }
        std::string line = pending.substr(0, newline);
        pending.erase(0, std::min(newline + 1, pending.size()));
        // Checked on a complete line, because a read may split a multi-byte character.
        if (!is_valid_utf8(line)) {
            break;
        }
        if (!lines.send(std::string(trim(line)))) {
            break;
        }
    }
}

ConsoleReader::ConsoleReader(int fd, Sender<std::string> lines)
    : stop_fd_(::eventfd(0, EFD_CLOEXEC)) {
    if (stop_fd_ < 0) {
        throw std::system_error(errno, std::generic_category(), "eventfd");
    }
    // A constructor that throws gets no destructor call, so a failed thread start must close the
    // eventfd here.
    try {
        thread_ = std::thread([fd, lines = std::move(lines), stop = stop_fd_]() mutable {
            try {
                console_reader_thread(fd, std::move(lines), stop);
            } catch (...) {
                // Only allocation can fail here: the console ends, the agent goes on.
            }
        });
    } catch (...) {
        ::close(stop_fd_);
        throw;
    }
}

ConsoleReader::~ConsoleReader() {
    // Nothing reads the eventfd, so it stays readable and a thread that polls later still sees the
    // stop.
    std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(stop_fd_, &one, sizeof one);
    // Join before close: the thread may still be polling this descriptor.
    thread_.join();
    ::close(stop_fd_);
}

std::string decide_machine_type(std::string_view line) {
    auto bar = line.find('|');
    std::string_view codes = bar == std::string_view::npos ? "" : line.substr(0, bar);
    std::string_view batteries = bar == std::string_view::npos ? "0" : line.substr(bar + 1);
    while (true) {
        auto comma = codes.find(',');
        // The first code in the table beats the battery count: "3,9|1" gives "windows". In "1,9|0"
        // the 1 is not in the table, so 9 gives "windows-laptop".
        if (auto code = read_u32(codes.substr(0, comma))) {
            if (const char* platform = platform_of_code(*code)) {
                return platform;
            }
        }
        if (comma == std::string_view::npos) {
            break;
        }
        codes.remove_prefix(comma + 1);
    }
    return read_u32(batteries).value_or(0) > 0 ? "windows-laptop" : "windows";
}

std::string probe_machine_type(const std::filesystem::path& sys_root) {
    std::string codes = std::string(trim(read_first_line(sys_root / "class/dmi/id/chassis_type")));
    unsigned batteries = 0;
    std::error_code ec;
    // With the error code, a directory that cannot be opened is an empty range, so no battery is
    // counted.
    for (const auto& entry :
         std::filesystem::directory_iterator(sys_root / "class/power_supply", ec)) {
        if (trim(read_first_line(entry.path() / "type")) == "Battery") {
            ++batteries;
        }
    }
    return decide_machine_type(codes + "|" + std::to_string(batteries));
}

}  // namespace vz
