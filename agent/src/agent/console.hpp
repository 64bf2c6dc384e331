// The agent's console and its machine-type probe.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "channel.hpp"

namespace vz {

// Reads lines from the file descriptor (standard input) and sends them, trimmed, on the channel
// until the end of input, a read error, text that is not UTF-8, or a closed channel. The body of
// a detached thread.
void console_reader_thread(int fd, Sender<std::string> lines);

// The machine type for the server: "windows", "windows-laptop" or "windows-mini" (the wire
// values the server and the controller's page know). Reads the SMBIOS chassis type and the
// batteries from sysfs below `sys_root`; never fails.
std::string probe_machine_type(const std::filesystem::path& sys_root = "/sys");

// Decides from a "codes|batteries" line, e.g. "9|1" or "3,9|1".
std::string decide_machine_type(std::string_view line);

}  // namespace vz
