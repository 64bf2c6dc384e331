// The desktop program's settings file, read from disk as the program reads it.
#include <unistd.h>
#include <filesystem>
#include <fstream>

#include "fuzz_check.hpp"
#include "settings_file.hpp"

namespace {

namespace fs = std::filesystem;

// A folder of this process's own, with the user's sealing key in it.
const fs::path& folder() {
    static const fs::path path = [] {
        fs::path p = fs::temp_directory_path() / ("vz-fuzz-settings-" + std::to_string(getpid()));
        fs::create_directories(p);
        std::atexit([] { fs::remove_all(folder()); });
        return p;
    }();
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vz;
    std::string_view text = fuzz::as_text(data, size);
    const KeyProtector keys(folder() / "settings.key");
    const fs::path path = folder() / "config.json";
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(text.data(), text.size());
    SettingsFile loaded = load_settings_file(path, keys);
    if (text.find('\0') != std::string_view::npos) {
        fuzz::check(loaded == SettingsFile{}, "a file with a NUL byte read as settings");
    }
    // What was read is written back and reads the same, the key sealed on the way.
    auto written = write_settings_file(path, loaded, keys);
    fuzz::check(written.ok(), "settings not written", written.ok() ? "" : written.error().text());
    fuzz::check(load_settings_file(path, keys) == loaded, "settings do not read back");
    return 0;
}
