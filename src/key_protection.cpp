/*
 * Seals short texts with a secret key kept in a file of its own. protect creates that file on
 * first use, encrypts with libsodium's secretbox and returns Base64; unprotect reverses this and
 * gives nothing on any failure. Both read the key afresh on each call and hold it in a KeyBuffer,
 * so it stays in memory only for that call.
 */
#include "key_protection.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>

#include "fs_util.hpp"
#include "identity.hpp"
#include "settings_file.hpp"
#include "text.hpp"

namespace vz {

namespace fs = std::filesystem;

namespace {

using SealKey = std::array<unsigned char, crypto_secretbox_KEYBYTES>;

// Wipes the sealing key when it goes out of scope.
struct KeyBuffer {
    SealKey bytes{};
    // sodium_memzero is used because a plain memset on memory about to die may be optimized away.
    ~KeyBuffer() { sodium_memzero(bytes.data(), bytes.size()); }
};

// Reads the sealing key; ENOENT in *missing when there is none yet.
Result<bool> read_seal_key(const fs::path& path, SealKey& out, bool* missing) {
    // O_NOFOLLOW makes a symbolic link at this path fail with an error other than ENOENT, so
    // protect reports it instead of creating a key.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        if (missing) {
            *missing = errno == ENOENT;
        }
        return Error::system(errno);
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        // Saved first, because close may overwrite errno.
        int e = errno;
        ::close(fd);
        return Error::system(e);
    }
    // Anything but a private regular file of ours is not trusted as a key.
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0 ||
        st.st_size != static_cast<off_t>(out.size())) {
        ::close(fd);
        // Mode 0600 passes, since 0600 & 077 is 0; mode 0640 leaves 040 and is refused. missing
        // stays untouched here, so protect does not replace a refused file.
        return Error("clé de protection non conforme : " + path.string());
    }
    std::size_t got = 0;
    while (got < out.size()) {
        ssize_t n = ::read(fd, out.data() + got, out.size() - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A read of 0 means the file ended before the whole key arrived; errno is not set then, so
        // EIO stands in.
        if (n <= 0) {
            int e = n < 0 ? errno : EIO;
            ::close(fd);
            return Error::system(e);
        }
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return true;
}

// Makes a fresh sealing key. Written to a temporary file and linked into place, so two programs
// making one at the same time agree on the first one that landed.
Status create_seal_key(const fs::path& path) {
    if (auto made = create_private_dirs(path.parent_path()); !made) {
        return made;
    }
    // Placed in the key's own directory because a hard link cannot cross file systems.
    std::string tmpl = (path.parent_path() / ".settings.key.XXXXXX").string();
    int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);  // mode 0600
    if (fd < 0) {
        return Error::system(errno);
    }
    KeyBuffer key;
    randombytes_buf(key.bytes.data(), key.bytes.size());
    std::size_t done = 0;
    int error = 0;
    while (done < key.bytes.size()) {
        ssize_t n = ::write(fd, key.bytes.data() + done, key.bytes.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            error = n < 0 ? errno : EIO;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    // The bytes are flushed before the link gives them their final name, so that name should not
    // lead to a half-written key after a crash.
    if (error == 0 && ::fsync(fd) != 0) {
        error = errno;
    }
    if (::close(fd) != 0 && error == 0) {
        error = errno;
    }
    // Unlike rename, link never replaces an existing file. EEXIST means another program's key
    // landed first: that counts as success, and the key made here is dropped with its temporary
    // file.
    if (error == 0 && ::link(tmpl.c_str(), path.c_str()) != 0 && errno != EEXIST) {
        error = errno;
    }
    ::unlink(tmpl.c_str());
    if (error != 0) {
        return Error::system(error);
    }
    return ok();
}

}  // namespace

fs::path default_protection_key_path() {
    return user_data_dir() / kSettingsFolder / "settings.key";
}

KeyProtector::KeyProtector(fs::path key_path) : key_path_(std::move(key_path)) {}

Result<std::string> KeyProtector::protect(std::string_view plain) const {
    if (sodium_init() < 0) {
        return Error("bibliothèque de chiffrement indisponible");
    }
    KeyBuffer key;
    bool missing = false;
    auto read = read_seal_key(key_path_, key.bytes, &missing);
    if (!read && missing) {
        if (auto made = create_seal_key(key_path_); !made) {
            return made.error();
        }
        // Reads the file back instead of using the key just made, since the one on disk may come
        // from another program.
        read = read_seal_key(key_path_, key.bytes, nullptr);
    }
    if (!read) {
        return read.error();
    }
    // Layout: nonce, then authentication tag, then ciphertext as long as the text. With 24 and 16
    // bytes for the first two, a 10-byte text gives 50 bytes before Base64.
    std::string sealed(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + plain.size(),
                       '\0');
    auto* out = reinterpret_cast<unsigned char*>(sealed.data());
    // A fresh nonce each time is required with a reused key; it also makes equal texts seal
    // differently.
    randombytes_buf(out, crypto_secretbox_NONCEBYTES);
    crypto_secretbox_easy(out + crypto_secretbox_NONCEBYTES,
                          reinterpret_cast<const unsigned char*>(plain.data()), plain.size(), out,
                          key.bytes.data());
    return base64_encode(out, sealed.size());
}

std::optional<std::string> KeyProtector::unprotect(std::string_view stored) const {
    if (sodium_init() < 0) {
        return std::nullopt;
    }
    auto bytes = base64_decode(stored);
    constexpr std::size_t overhead = crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES;
    // Keeps the subtraction below from wrapping around. Exactly the overhead is accepted and
    // stands for an empty text.
    if (!bytes || bytes->size() < overhead) {
        return std::nullopt;
    }
    KeyBuffer key;
    if (!read_seal_key(key_path_, key.bytes, nullptr)) {
        return std::nullopt;
    }
    const auto* in = reinterpret_cast<const unsigned char*>(bytes->data());
    std::string plain(bytes->size() - overhead, '\0');
    // Fails when the key differs or any stored byte was changed, as the tag no longer matches.
    if (crypto_secretbox_open_easy(
            reinterpret_cast<unsigned char*>(plain.data()), in + crypto_secretbox_NONCEBYTES,
            bytes->size() - crypto_secretbox_NONCEBYTES, in, key.bytes.data()) != 0 ||
        !is_valid_utf8(plain)) {
        sodium_memzero(plain.data(), plain.size());
        return std::nullopt;
    }
    return plain;
}

}  // namespace vz
