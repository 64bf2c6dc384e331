/*
 * Turns the page's Base64 text into a new PNG file. save_capture decodes and checks the picture
 * before it touches the disk, so a refused one leaves no folder or file behind. It then builds a
 * name from the device and the UTC second and tries numbered variants; the exclusive creation
 * itself, not a look beforehand, settles which of two simultaneous saves gets a name.
 */
#include "capture_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "fs_util.hpp"
#include "identity.hpp"
#include "text.hpp"

namespace vz {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPngSignature = "\x89PNG\r\n\x1a\n";
constexpr std::size_t kDevicePartMax = 24;

bool is_name_char(char32_t c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

// Creates the file only when no file of that name exists: an existing name, a dangling link
// included, is never opened.
int create_new_file(const fs::path& path) {
    int fd = -1;
    // A signal can interrupt the open; that case alone is retried. Other failures return -1 with
    // errno intact for save_capture to read, so nothing may run in between.
    do {
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

Error write_failure(const Error& cause) {
    return Error("Enregistrement impossible : " + cause.text());
}

}  // namespace

Result<std::string> decode_capture(std::string_view png_base64) {
    // Checked on the raw text, surrounding white space included, before the cost of decoding.
    if (png_base64.size() > kCaptureBase64Max) {
        return Error("Capture trop volumineuse.");
    }
    auto bytes = base64_decode(trim(png_base64));
    if (!bytes) {
        return Error("Capture illisible.");
    }
    // Still needed after the first limit: 41943056 characters without padding decode to 31457292
    // bytes, 12 too many.
    if (bytes->size() > kCaptureBytesMax) {
        return Error("Capture trop volumineuse.");
    }
    if (!bytes->starts_with(kPngSignature)) {
        return Error("Ce n'est pas une image PNG.");
    }
    return bytes;
}

std::string capture_device_part(std::string_view device) {
    std::string part;
    std::size_t i = 0;
    // n counts characters and i bytes, so "É" uses one of the 24 places and gives one "_": "Élan
    // 7" becomes "_lan_7", then "lan_7" once the ends are cut.
    for (std::size_t n = 0; n < kDevicePartMax && i < device.size(); ++n) {
        char32_t c = next_code_point(device, i);
        part += is_name_char(c) ? static_cast<char>(c) : '_';
    }
    auto first = part.find_first_not_of('_');
    if (first == std::string::npos) {
        return "appareil";
    }
    return part.substr(first, part.find_last_not_of('_') + 1 - first);
}

std::string capture_stamp(std::chrono::system_clock::time_point when) {
    using namespace std::chrono;
    // Example: 90061 s after the epoch split into day 1 and 3661 s, which gives 19700102-010101.
    auto seconds = std::max(floor<std::chrono::seconds>(when), sys_seconds{});
    auto day = floor<days>(seconds);
    year_month_day date{day};
    hh_mm_ss time{seconds - day};
    char text[32];
    std::snprintf(text, sizeof text, "%04d%02u%02u-%02d%02d%02d", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                  static_cast<int>(time.seconds().count()));
    return text;
}

std::string capture_file_name(std::string_view device_part, std::string_view stamp, int attempt) {
    std::string name = "VELMORA-Zivaze-" + std::string(device_part) + "-" + std::string(stamp);
    if (attempt > 1) {
        name += "-" + std::to_string(attempt);
    }
    return name + ".png";
}

fs::path capture_folder() {
    if (auto pictures = user_pictures_dir()) {
        return *pictures;
    }
    // With "." the path, and so the answer of save_capture, is relative to the current folder.
    return user_home_dir().value_or(".");
}

Result<std::string> save_capture(std::string_view png_base64, std::string_view device,
                                 std::chrono::system_clock::time_point now,
                                 const fs::path& folder) {
    auto png = decode_capture(png_base64);
    if (!png) {
        return std::move(png).error();
    }
    const std::string device_part = capture_device_part(device);
    // Taken once, so that the attempts differ in their number alone.
    const std::string stamp = capture_stamp(now);
    // The folder and its missing parents take the user's usual modes (the umask decides), as
    // the files do: pictures are no secrets of this program.
    std::error_code made;
    fs::create_directories(folder, made);
    if (made) {
        return Error("Dossier des captures inaccessible : " +
                     Error::system(made.value()).context(folder.string()).text());
    }
    for (int attempt = 1; attempt <= kCaptureNameAttempts; ++attempt) {
        fs::path path = folder / capture_file_name(device_part, stamp, attempt);
        int fd = create_new_file(path);
        // Only a taken name is worth another number; other failures end the save at once.
        if (fd < 0 && errno == EEXIST) {
            continue;
        }
        if (fd < 0) {
            return write_failure(Error::system(errno));
        }
        auto written = write_all(fd, png.value());
        // A failed close can mean lost data: it fails the save like a failed write.
        if (::close(fd) != 0 && errno != EINTR && written) {
            written = Error::system(errno);
        }
        if (!written) {
            return write_failure(written.error());
        }
        return to_valid_utf8(path.native());
    }
    return Error("Trop de captures portent déjà ce nom.");
}

}  // namespace vz
