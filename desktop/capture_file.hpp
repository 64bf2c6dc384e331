// save_capture: a picture of the remote screen, which the page encodes as PNG and sends in
// Base64, stored as a new file in the user's Pictures folder. Nothing here keeps state between
// calls; a capture file is never overwritten, renamed or deleted.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "error.hpp"

namespace vz {

inline constexpr std::size_t kCaptureBase64Max = 41943056;  // 40 MiB of Base64 and 16 bytes
inline constexpr std::size_t kCaptureBytesMax = 31457280;   // 30 MiB
inline constexpr int kCaptureNameAttempts = 99;

// The PNG file in the argument: surrounding white space removed, strict standard Base64 (padding,
// no other character, unused bits zero), at most kCaptureBytesMax bytes, with the PNG signature.
// Failures are the command's French texts.
Result<std::string> decode_capture(std::string_view png_base64);

// The device's part of the file name: its first 24 characters, every one but an ASCII letter,
// digit or "-" made "_", then the "_" at both ends removed; "appareil" when nothing is left.
std::string capture_device_part(std::string_view device);

// The moment in UTC as YYYYMMDD-HHMMSS; a moment before 1970 counts as 1970-01-01 00:00:00.
std::string capture_stamp(std::chrono::system_clock::time_point when);

// The file name of an attempt: 1 the base name, 2 to 99 the base name with "-n" before ".png".
std::string capture_file_name(std::string_view device_part, std::string_view stamp, int attempt);

// Where captures go: the Pictures folder, else the home folder, else the current folder.
std::filesystem::path capture_folder();

// The whole command, with the moment and the folder given: decodes and checks the argument,
// creates the folder when it is missing, then writes a new file under the first free name, both
// with the modes the user's umask leaves. The answer is the file's path as UTF-8 text, or the
// French text of the failure. Blocks for as long as decoding and writing take.
Result<std::string> save_capture(std::string_view png_base64, std::string_view device,
                                 std::chrono::system_clock::time_point now,
                                 const std::filesystem::path& folder);

}  // namespace vz
