// The desktop program's settings file, read from disk as the program reads it.
//
// Each input gets a folder of its own in the temporary directory, with the user's sealing key in
// it, removed as soon as the input is done: libFuzzer ends its processes in ways that run no
// clean-up of ours (a job's process stopped by its parent, _Exit after a time-out or a crash), so
// nothing may be left between two inputs. A process that dies inside an input leaves its folder;
// the next process of this harness removes the folders of processes that are gone.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz_check.hpp"
#include "settings_file.hpp"

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPrefix = "vz-fuzz-settings-";

void remove_folders_of_gone_processes() {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(fs::temp_directory_path(), ec)) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with(kPrefix)) {
            continue;
        }
        pid_t pid = 0;
        const char* digits = name.data() + kPrefix.size();
        auto [end, error] = std::from_chars(digits, name.data() + name.size(), pid);
        if (error == std::errc() && end == name.data() + name.size() && pid > 0 &&
            ::kill(pid, 0) != 0 && errno == ESRCH) {
            fs::remove_all(entry.path(), ec);
        }
    }
}

// The folder of one input, removed with everything in it at the end of the input.
class InputFolder {
  public:
    InputFolder() {
        static const bool swept = (remove_folders_of_gone_processes(), true);
        (void)swept;
        fs::remove_all(path_);
        fs::create_directories(path_);
    }
    ~InputFolder() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    InputFolder(const InputFolder&) = delete;
    InputFolder& operator=(const InputFolder&) = delete;

    fs::path operator/(const char* name) const { return path_ / name; }

  private:
    const fs::path path_ =
        fs::temp_directory_path() / (std::string(kPrefix) + std::to_string(getpid()));
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vz;
    std::string_view text = fuzz::as_text(data, size);
    const InputFolder folder;
    const KeyProtector keys(folder / "settings.key");
    const fs::path path = folder / "config.json";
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
