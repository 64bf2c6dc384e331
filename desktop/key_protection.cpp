/*
 * Seals short texts for the settings file with a per-user key kept in a file of its own, and opens
 * them again. Both directions start with read_seal_key, which sorts the key file into missing,
 * usable or unsafe. Sealing reacts to the first and last by installing a new key and reading it
 * back, while opening never writes. Key bytes pass through KeyBuffer, which wipes them on each way
 * out of the scope. A text that does not open gives an empty optional, kept apart from errors so
 * that the caller can treat the two differently.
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
    // Unlike a plain memset, sodium_memzero is not dropped by the optimizer when the buffer is
    // about to die.
    ~KeyBuffer() { sodium_memzero(bytes.data(), bytes.size()); }
};

enum class KeyFile { Missing, Usable, Unsafe };

// Reads the sealing key into `out`. Anything but a private regular file of this user holding
// exactly one key is Unsafe: a link, a FIFO, a folder, a file others may read or write. Read
// failures are errors.
Result<KeyFile> read_seal_key(const fs::path& path, SealKey& out) {
    int error_number = 0;
    auto fd = open_regular_file(path, O_RDONLY, &error_number);
    if (!fd) {
        if (error_number == ENOENT) {
            return KeyFile::Missing;
        }
        if (error_number == ELOOP || error_number == EINVAL) {
            return KeyFile::Unsafe;
        }
        return std::move(fd).error();
    }
    struct stat st {};
    // Examines the open descriptor, not the path, so the checks describe the very file that is
    // read below even if the path is replaced meanwhile.
    if (::fstat(fd->get(), &st) != 0) {
        return Error::system(errno).context(path.string());
    }
    // The mask 077 covers the group and other bits: mode 0600 leaves 0 and passes, 0640 leaves 040
    // and is refused.
    if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0 ||
        st.st_size != static_cast<off_t>(out.size())) {
        return KeyFile::Unsafe;
    }
    std::size_t got = 0;
    while (got < out.size()) {
        ssize_t n = ::read(fd->get(), out.data() + got, out.size() - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A return of 0 means the file became shorter after the size check. errno is not set in
        // that case, so EIO stands in for it.
        if (n <= 0) {
            return Error::system(n < 0 ? errno : EIO).context(path.string());
        }
        got += static_cast<std::size_t>(n);
    }
    return KeyFile::Usable;
}

// Puts a fresh sealing key in place: linked when there is none, so two programs making one at
// the same time agree on the first that landed; renamed over an unsafe one (a link is replaced,
// never followed).
Status install_seal_key(const fs::path& path, bool replace) {
    if (auto made = create_own_folder(path.parent_path()); !made) {
        return made;
    }
    // Made in the key's own folder because rename and link work only within one file system.
    // mkostemp overwrites the X characters, so this string then holds the real name.
    std::string tmpl = (path.parent_path() / ".settings.key.XXXXXX").string();
    UniqueFd fd(::mkostemp(tmpl.data(), O_CLOEXEC));  // mode 0600
    if (!fd) {
        return Error::system(errno).context(path.string());
    }
    KeyBuffer key;
    randombytes_buf(key.bytes.data(), key.bytes.size());
    std::size_t done = 0;
    int error = 0;
    while (done < key.bytes.size()) {
        ssize_t n = ::write(fd.get(), key.bytes.data() + done, key.bytes.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            error = n < 0 ? errno : EIO;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    // The content is flushed before the file gets its final name, so a crash does not leave that
    // name on a key whose bytes never reached the disk.
    if (error == 0 && ::fsync(fd.get()) != 0) {
        error = errno;
    }
    // release() gives up ownership, so the destructor does not close the descriptor a second time.
    // An earlier error is kept over one from close.
    if (::close(fd.release()) != 0 && error == 0) {
        error = errno;
    }
    if (error == 0) {
        // link refuses to overwrite, and EEXIST counts as success: another program's key landed
        // first, and the caller reads that one.
        if (replace) {
            if (::rename(tmpl.c_str(), path.c_str()) != 0) {
                error = errno;
            }
        } else if (::link(tmpl.c_str(), path.c_str()) != 0 && errno != EEXIST) {
            error = errno;
        }
    }
    ::unlink(tmpl.c_str());
    // Reports the saved code, since the unlink above may have changed errno. After a rename the
    // temporary name is already gone and that unlink fails harmlessly.
    if (error != 0) {
        return Error::system(error).context(path.string());
    }
    return ok();
}

}  // namespace

fs::path default_protection_key_path() {
    return user_data_dir() / kSettingsFolder / "settings.key";
}

KeyProtector::KeyProtector(fs::path key_path) : key_path_(std::move(key_path)) {}

Result<std::string> KeyProtector::protect(std::string_view plain) const {
    // sodium_init returns 1 when it has already run, so only a negative value is a failure and
    // repeated calls are fine.
    if (sodium_init() < 0) {
        return Error("bibliothèque de chiffrement indisponible");
    }
    KeyBuffer key;
    auto state = read_seal_key(key_path_, key.bytes);
    if (state && *state != KeyFile::Usable) {
        // None yet, or one that cannot be trusted: a fresh key takes its place.
        const bool unsafe = *state == KeyFile::Unsafe;
        if (auto made = install_seal_key(key_path_, unsafe); !made) {
            return made.error().context(unsafe ? "clé de protection non sûre et impossible à "
                                                 "remplacer"
                                               : "clé de protection impossible à créer");
        }
        // The key is read back because the file may hold another program's key; sealing with the
        // one just generated could give a text that nobody can open. A second unusable result is
        // an error, not another attempt.
        state = read_seal_key(key_path_, key.bytes);
        if (state && *state != KeyFile::Usable) {
            return Error("clé de protection non conforme : " + key_path_.string());
        }
    }
    if (!state) {
        return state.error();
    }
    // The layout is nonce (24 bytes), tag (16), then cipher text as long as the input: 10 bytes of
    // text make 50, or 68 Base64 characters.
    std::string sealed(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + plain.size(),
                       '\0');
    auto* out = reinterpret_cast<unsigned char*>(sealed.data());
    // A nonce must not repeat under one key, so each call draws a new one and stores it in front
    // for unprotect. Sealing the same text twice therefore gives different results.
    randombytes_buf(out, crypto_secretbox_NONCEBYTES);
    crypto_secretbox_easy(out + crypto_secretbox_NONCEBYTES,
                          reinterpret_cast<const unsigned char*>(plain.data()), plain.size(), out,
                          key.bytes.data());
    return base64_encode(out, sealed.size());
}

Result<std::optional<std::string>> KeyProtector::unprotect(std::string_view stored) const {
    if (sodium_init() < 0) {
        return Error("bibliothèque de chiffrement indisponible");
    }
    auto bytes = base64_decode(stored);
    constexpr std::size_t overhead = crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES;
    // Exactly 40 bytes is accepted, being a sealed empty text. This test comes before the key is
    // read, so an ordinary short text returns here whatever the state of the key file.
    if (!bytes || bytes->size() < overhead) {
        return std::optional<std::string>();  // not a sealed text
    }
    KeyBuffer key;
    auto state = read_seal_key(key_path_, key.bytes);
    if (!state) {
        return state.error();
    }
    if (*state == KeyFile::Unsafe) {
        return Error("clé de protection non sûre : " + key_path_.string());
    }
    if (*state == KeyFile::Missing) {
        return std::optional<std::string>();  // nothing was ever sealed here
    }
    const auto* in = reinterpret_cast<const unsigned char*>(bytes->data());
    std::string plain(bytes->size() - overhead, '\0');
    // The tag is verified first, so a different key or one changed byte fails here. The UTF-8 test
    // runs only on text that did open.
    if (crypto_secretbox_open_easy(
            reinterpret_cast<unsigned char*>(plain.data()), in + crypto_secretbox_NONCEBYTES,
            bytes->size() - crypto_secretbox_NONCEBYTES, in, key.bytes.data()) != 0 ||
        !is_valid_utf8(plain)) {
        // When only the UTF-8 test failed, the buffer holds decrypted text, so it is wiped before
        // being freed.
        sodium_memzero(plain.data(), plain.size());
        return std::optional<std::string>();
    }
    return std::optional<std::string>(std::move(plain));
}

}  // namespace vz
