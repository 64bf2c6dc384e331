// The agent's console and its machine-type probe.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <thread>

#include "channel.hpp"

namespace vz {

// Reads lines from the file descriptor (standard input) and sends them, trimmed, on the channel
// until the end of input, a read error, text that is not UTF-8, or a closed channel. A read never
// blocks past the end of the reader's owner: `stop_fd` becoming readable ends it too.
void console_reader_thread(int fd, Sender<std::string> lines, int stop_fd = -1);

// The console reader thread with its owner: destroying it ends the thread (even while it waits
// for input) and joins it. The descriptor stays open; it belongs to the caller.
class ConsoleReader {
  public:
    ConsoleReader(int fd, Sender<std::string> lines);
    ConsoleReader(const ConsoleReader&) = delete;
    ConsoleReader& operator=(const ConsoleReader&) = delete;
    ~ConsoleReader();

  private:
    int stop_fd_ = -1;  // an eventfd
    std::thread thread_;
};

// The machine type for the server: "windows", "windows-laptop" or "windows-mini" (the wire
// values the server and the controller's page know). Reads the SMBIOS chassis type and the
// batteries from sysfs below `sys_root`; never fails.
std::string probe_machine_type(const std::filesystem::path& sys_root = "/sys");

// Decides from a "codes|batteries" line, e.g. "9|1" or "3,9|1".
std::string decide_machine_type(std::string_view line);

}  // namespace vz
