// The page's files as the program serves them: which path is which file, with which MIME type,
// and the script hash sources that go into the page's content security policy.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "web_files.hpp"

namespace vz {

// The scheme and host of the page's origin: velmora://app
inline constexpr const char* kAppScheme = "velmora";
inline constexpr const char* kAppHost = "app";

// kPageFiles (web_files.hpp): the page's files, from the one list the build makes the program's
// resources from. The script modules among them are those whose hashes the policy lists.
bool is_script_module(std::string_view file_name);

// The file that a request path names ("/" is the page), or nothing for a path that names no
// file of the page ("..", hidden files, sub-folders).
std::optional<std::string> asset_file_for_path(std::string_view path);

// The MIME type for a file name; module scripts need a JavaScript type to run at all.
std::string mime_type_for(std::string_view file_name);

// "'sha256-" + standard Base64 of the SHA-256 of the text with CRLF turned into LF + "'".
std::string script_hash_source(std::string_view script);

// The page with the hash sources added to the script-src directive of its policy. The page is
// returned unchanged when it has no "script-src 'self'" directive.
std::string add_script_hashes(std::string_view page, std::span<const std::string> sources);

}  // namespace vz
