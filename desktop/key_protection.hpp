// Protection of the controller key in the desktop settings file.
//
// The key is sealed with libsodium's secretbox under a 32-byte key that belongs to the current
// user and lives outside the settings folder ($XDG_DATA_HOME/velmora-remote-desktop/settings.key,
// mode 0600 in 0700 folders). A settings file copied to another account or machine therefore
// yields only the sealed text, which the rendezvous server refuses as a key.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"
#include "fs_util.hpp"

namespace vz {

// <data folder>/velmora-remote-desktop/settings.key
std::filesystem::path default_protection_key_path();

class KeyProtector {
  public:
    explicit KeyProtector(std::filesystem::path key_path = default_protection_key_path());

    // Seals the text: standard Base64 of nonce, tag and cipher text. Makes the user's sealing key
    // on first use and replaces one that cannot be trusted (a link, or a file others may read).
    // The error is the cause only; the caller puts its own French context in front.
    Result<std::string> protect(std::string_view plain) const;

    // The sealed text's clear form, or nothing when the text is not a sealed text of this user
    // (not Base64, no sealing key yet, sealed elsewhere, not UTF-8 inside): the caller then takes
    // it as written. An error when the sealing key cannot be trusted or read: the stored text
    // must then not be used at all. Never makes a sealing key.
    Result<std::optional<std::string>> unprotect(std::string_view stored) const;

    const std::filesystem::path& key_path() const { return key_path_; }

  private:
    std::filesystem::path key_path_;
};

}  // namespace vz
