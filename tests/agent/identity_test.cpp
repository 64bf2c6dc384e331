/*
 * Checks how the agent's settings get from text to disk and back: decoding and cleaning of single
 * values, the configuration file with its signing seed, the start options laid over it, and the
 * lock taken beside it. The value checks are tables of inputs and expected results, where an empty
 * optional stands for a refusal. The file checks each work in a temporary folder and compare exact
 * file text, permission bits and error wording, so a change of wording or layout in the agent
 * shows up here. Several tests carry one configuration object or file through successive steps,
 * and there the order of the steps matters.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "identity.hpp"
#include "temp_dir.hpp"

namespace vz {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;

// Keeps the nine permission bits and drops the file type. A failed stat is reported without
// stopping the test, and the zeroed struct then makes the result 0. Links are followed, so this
// gives the mode of what a link points to.
mode_t mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 0777;
}

const char* kSeed = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";  // bytes 0..31

// Puts the given members between a comma and the closing brace, so they must be non-empty and must
// not end in a comma. The device_id and name are already there: passing a second "name" is how the
// duplicate key case below is made.
std::string config_text(const std::string& members) {
    return R"({"device_id": "dev_0011223344556677", "name": "Poste", )" + members + "}";
}

// Only the standard alphabet decodes: every byte from 0x80 up, the URL-safe letters, white space
// and misplaced padding are refused wherever they stand.
TEST(Base64Decode, Table) {
    using namespace std::string_literals;
    // An absent value in bytes means the text must be refused. That differs from an empty string,
    // which is the correct result for empty input.
    struct Case {
        std::string text;
        std::optional<std::string> bytes;
    };
    // In "Zg==", Z is 25 and g is 32, so the bits are 011001 100000: eight bits give "f" and the
    // last four are zero. In "Zh==", h is 33 and leaves 0001 over, a second spelling of the same
    // byte, hence refused. The s suffix keeps the NUL in the "Zm9v\x00" row; without it the string
    // would end before the NUL and be an accepted "Zm9v".
    const Case cases[] = {
        {"", ""},
        {"Zg==", "f"},
        {"Zm8=", "fo"},
        {"Zm9v", "foo"},
        {"+/+/", "\xfb\xff\xbf"s},
        {"iVBORw0KGgpJS\xbeRSZGF0YQ==", std::nullopt},  // 0xbe read as "/" by libsodium
        {"Zm9\x80", std::nullopt},
        {"Zm9\xff", std::nullopt},
        {"\xaf\xaf\xaf\xaf", std::nullopt},
        {"Zm\xc3\xa9", std::nullopt},  // "é" in UTF-8
        {"Zm9v\x00"s, std::nullopt},
        {"Zm-_", std::nullopt},
        {"Zm9v ", std::nullopt},
        {"Zm 9v", std::nullopt},
        {"Zm9v\n", std::nullopt},
        {"Zg=", std::nullopt},
        {"Zg", std::nullopt},
        {"Z===", std::nullopt},
        {"Zg==Zg==", std::nullopt},
        {"Z=g=", std::nullopt},
        {"====", std::nullopt},
        {"Zh==", std::nullopt},  // unused low bits not zero
        {"Zm9=", std::nullopt},
    };
    for (const auto& c : cases) {
        auto decoded = base64_decode(c.text);
        if (c.bytes) {
            // Stops the test on a refusal, because the next line reads the decoded value.
            ASSERT_TRUE(decoded) << c.text;
            EXPECT_EQ(*decoded, *c.bytes) << c.text;
        } else {
            EXPECT_FALSE(decoded) << c.text;
        }
    }
}

// Viewing is granted in every row, even for absent or empty text. Words are separated by commas,
// trimmed, matched without regard to case and known in French as well as English; empty and
// unknown words are dropped without an error. "mouse keyboard" has no comma, so it is one unknown
// word and adds nothing.
TEST(ParseAllow, Table) {
    using P = Permission;
    struct Case {
        std::optional<std::string> text;
        PermissionSet expected;
    };
    const Case cases[] = {
        {std::nullopt, {P::ViewScreen}},
        {"", {P::ViewScreen}},
        {"view_screen", {P::ViewScreen}},
        {"mouse", {P::ViewScreen, P::ControlMouse}},
        {" Souris ,KEYBOARD,, bidule", {P::ViewScreen, P::ControlMouse, P::ControlKeyboard}},
        {"Clavier", {P::ViewScreen, P::ControlKeyboard}},
        {"mouse keyboard", {P::ViewScreen}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_allow(c.text), c.expected) << c.text.value_or("<absent>");
    }
}

TEST(NormalizeServerAddress, Table) {
    struct Case {
        const char* in;
        std::optional<std::string> out;
    };
    const Case cases[] = {
        {"192.168.1.20:8000", "http://192.168.1.20:8000"},
        {"  example.org/  ", "http://example.org"},
        {"https://example.org///", "https://example.org"},
        {"http://h:8000/base/path//", "http://h:8000/base/path"},
        {"localhost", "http://localhost"},
        {" / // ", std::nullopt},
        {"", std::nullopt},
        {"://", std::nullopt},
        {"ftp://example.org", std::nullopt},
        {"HTTP://example.org", std::nullopt},
        {"Https://example.org", std::nullopt},
        {"https://:443", std::nullopt},
        {"ws://h", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(normalize_server_address(c.in), c.out) << c.in;
    }
}

TEST(SanitizeDeviceName, Table) {
    // Ten characters over the 60 that a name may keep.
    std::string seventy(70, 'a');
    std::string mixed;
    // Builds 55 letters with a control character after each of the first 15, 70 characters in
    // total. The expected 55 letters show that control characters go before the length is cut:
    // cutting to 60 first would keep 15 pairs and 30 letters, which leaves 45.
    for (int i = 0; i < 55; ++i) {
        mixed += 'b';
        if (i < 15) {
            mixed += '\x01';
        }
    }
    struct Case {
        std::string in, out;
    };
    // A name with nothing left after cleaning becomes "PC", whether it was empty, blank or made of
    // control characters. Accented letters and the curly apostrophe survive, so the filter must
    // work on characters and not drop bytes above 0x7F.
    const Case cases[] = {
        {"Bureau|Salon\t", "BureauSalon"},
        {seventy, std::string(60, 'a')},
        {mixed, std::string(55, 'b')},
        {"    ", "PC"},
        {"", "PC"},
        {"\xC2\x85\xC2\x9F\x7F", "PC"},  // C1 controls and DEL
        {"  Élodie’s PC  ", "Élodie’s PC"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sanitize_device_name(c.in), c.out) << c.in;
    }
}

// COMPUTERNAME decides as soon as it is set, and HOSTNAME counts when it is not. The chosen value
// still goes through the name cleaning, as "a|b\t" giving "ab" shows.
TEST(DefaultDeviceName, Table) {
    struct Case {
        const char* computername;
        const char* hostname;
        std::string expected;
    };
    const Case cases[] = {
        {"BUREAU", "ignored", "BUREAU"},
        {"", "ignored", "PC"},  // set but empty: HOSTNAME is not
                                // consulted
        {nullptr, "portable", "portable"},
        {nullptr, nullptr, "PC"},
        {nullptr, "a|b\t", "ab"},
    };
    for (const auto& c : cases) {
        // Both variables are given for each row, so the result does not depend on the names of the
        // machine running the tests.
        ScopedEnv cn("COMPUTERNAME", c.computername), hn("HOSTNAME", c.hostname);
        EXPECT_EQ(default_device_name(), c.expected);
    }
}

// XDG_CONFIG_HOME is fixed so that the default does not depend on the user's home. The agent's own
// subfolder and file name are added to the default folder alone; a path from the option comes back
// as given.
TEST(ConfigPath, DefaultsToTheConfigFolderAndHonoursTheOption) {
    ScopedEnv xdg("XDG_CONFIG_HOME", "/tmp/cfg");
    EXPECT_EQ(agent_config_path(std::nullopt), "/tmp/cfg/korvash-rezoza-rizoz/config.json");
    EXPECT_EQ(agent_config_path("/x/y.json"), "/x/y.json");
}

// The first load finds neither file nor folders and creates both; the second must read the same
// identity back without writing.
TEST(Identity, CreatedOnceThenReloadedUnchanged) {
    TempDir dir;
    auto path = dir / "sub/korvash-rezoza-rizoz/config.json";
    // The computer name holds characters a device name may not contain, so the name stored at
    // creation must be the cleaned one.
    ScopedEnv cn("COMPUTERNAME", "Poste|1\t");
    auto first = load_identity(path, std::nullopt);
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_EQ(first->config.name, "Poste1");
    EXPECT_TRUE(first->config.device_id.starts_with("dev_"));
    // Four characters of "dev_" and sixteen more.
    EXPECT_EQ(first->config.device_id.size(), 20u);
    // A 32-byte seed takes eleven groups of four Base64 characters, padding included: 44.
    EXPECT_EQ(first->config.seed.size(), 44u);
    std::string written = test::read_text(path);
    EXPECT_EQ(written, config_to_json_text(first->config));
    // An unset option is written as an explicit null on its own line, indented by two spaces,
    // rather than left out.
    EXPECT_TRUE(written.find("\n  \"server\": null,\n") != std::string::npos) << written;
    EXPECT_NE(written.back(), '\n');

    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The file holds the private seed, so no one but its owner may read it, and the folder is
    // closed to others as well.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(path.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    auto second = load_identity(path, std::string("Autre nom"));
    ASSERT_TRUE(second);
    EXPECT_EQ(second->config.device_id, first->config.device_id);
    EXPECT_EQ(second->config.name, "Autre nom");  // for this run only
    EXPECT_EQ(test::read_text(path), written);
    // The fingerprint and public key are derived from the seed, so equal values show that the
    // reload rebuilt the same signing key.
    EXPECT_EQ(key_fingerprint(second->key), key_fingerprint(first->key));
    EXPECT_EQ(public_key_b64(second->key), public_key_b64(first->key));
}

// Pins the derivation to fixed values: if either changed, devices that are already paired would
// show up with another key or fingerprint.
TEST(Identity, FingerprintOfAKnownSeed) {
    std::array<unsigned char, 32> seed{};
    // The same 32 bytes that kSeed holds as Base64.
    for (int i = 0; i < 32; ++i) {
        seed[i] = static_cast<unsigned char>(i);
    }
    SigningKey key(seed);
    // RFC 8032 public key of this seed, then SHA-256 of its Base64 text.
    EXPECT_EQ(public_key_b64(key), "A6EHv/POEL4dcN0Y50vAmWfk1jCbpQ1fHdyGZBJVMbg=");
    // Sixteen hexadecimal digits, so the fingerprint keeps 8 of the 32 bytes of the digest.
    EXPECT_EQ(key_fingerprint(key), "ff73a0647bbc29aa");
}

TEST(Identity, ConfigFileVariants) {
    struct Case {
        std::string name;
        std::string content;
        // Otherwise the expected start of the message; what follows it, such as the parser's own
        // detail, is left unchecked.
        std::string error;  // empty: accepted
    };
    // The 31-byte and 33-byte seeds are 44 characters long, just like a good one, so the length
    // has to be checked on the decoded bytes and not on the text. Blanks around a seed are
    // tolerated; the \n in that row is a JSON escape, since the C++ literal is raw. Missing and
    // null optional keys are equally accepted, but a repeated key is refused.
    const Case cases[] = {
        {"seed with blanks", config_text(R"("seed": "  )" + std::string(kSeed) + R"(\n"  )"), ""},
        {"optional keys missing", config_text(R"("seed": ")" + std::string(kSeed) + R"(")"), ""},
        {"optional keys null",
         config_text(R"("seed": ")" + std::string(kSeed) +
                     R"(", "server": null, "api_key": null, "allow": null)"),
         ""},
        {"extra keys", config_text(R"("seed": ")" + std::string(kSeed) + R"(", "extra": 1)"), ""},
        {"seed without its =",
         config_text(R"("seed": "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8")"),
         "graine illisible: Base64 invalide"},
        {"31-byte seed", config_text(R"("seed": "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg==")"),
         "la graine doit faire 32 octets"},
        {"33-byte seed", config_text(R"("seed": "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8g")"),
         "la graine doit faire 32 octets"},
        {"34-byte seed",
         config_text(R"("seed": "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gIQ==")"),
         "la graine doit faire 32 octets"},
        {"missing seed", config_text(R"("server": null)"), "configuration illisible : "},
        {"duplicate key", config_text(R"("seed": ")" + std::string(kSeed) + R"(", "name": "Deux")"),
         "configuration illisible : "},
        {"truncated file", R"({"device_id": "dev_00", "name": )", "configuration illisible : "},
        {"not an object", "[1,2]", "configuration illisible : "},
        {"number for server",
         config_text(R"("seed": ")" + std::string(kSeed) + R"(", "server": 5)"),
         "configuration illisible : "},
    };
    for (const auto& c : cases) {
        // A new folder for each row, so no file from an earlier row can be picked up.
        TempDir dir;
        auto path = dir / "config.json";
        test::write_text(path, c.content);
        auto result = load_identity(path, std::nullopt);
        if (c.error.empty()) {
            // The message is built only when the check fails, so error() is not called on a
            // successful result.
            EXPECT_TRUE(result) << c.name << ": " << result.error().text();
        } else {
            ASSERT_FALSE(result) << c.name;
            EXPECT_TRUE(result.error().text().starts_with(c.error))
                << c.name << ": " << result.error().text();
        }
        // Checked after refusals too: a damaged file must not be replaced by a new identity, which
        // would lose the seed and with it the pairing.
        EXPECT_EQ(test::read_text(path), c.content) << c.name << ": file must stay untouched";
    }
}

// Loading keeps just the known settings, and writing starts from those rather than from the old
// text, so an unknown key is lost at that point and not before.
TEST(Identity, ExtraKeysDisappearAtTheNextWrite) {
    TempDir dir;
    auto path = dir / "config.json";
    test::write_text(path, config_text(R"("seed": ")" + std::string(kSeed) + R"(", "extra": 1)"));
    auto id = load_identity(path, std::nullopt);
    ASSERT_TRUE(id);
    ASSERT_TRUE(write_config(path, id->config));
    EXPECT_EQ(test::read_text(path).find("extra"), std::string::npos);
}

// What a file of ours can be instead of a small regular file: each is refused with the path named,
// without blocking, without following a link and without touching what stands there.
TEST(Identity, FileTypesThatAreRefused) {
    struct Case {
        const char* what;
        // Puts one kind of object at file; elsewhere is a path outside the agent's folder for a
        // link to point to. It returns void because ASSERT_EQ, used in one of the lambdas, leaves
        // its function with a plain return.
        std::function<void(const fs::path& file, const fs::path& elsewhere)> make;
        std::string config_error;  // loading the configuration
        // Compared with the end of the message. Empty means that the lock must be granted.
        std::string lock_error;    // taking the lock in the same folder (same kind of file)
    };
    // Two lambdas hold this string by reference, so it has to outlive the table.
    const std::string good = config_text(R"("seed": ")" + std::string(kSeed) + R"(")");
    // On Linux, error 6 is what opening a FIFO for writing without blocking gives when nobody
    // reads it, and error 21 is what opening a folder for writing gives. A blocking open would
    // hang the test on the FIFO row instead.
    const Case cases[] = {
        {"FIFO",
         [](const fs::path& f, const fs::path&) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); },
         "pas un fichier ordinaire", "(os error 6)"},
        {"folder", [](const fs::path& f, const fs::path&) { fs::create_directories(f); },
         "pas un fichier ordinaire", "(os error 21)"},
        {"dangling link",
         [](const fs::path& f, const fs::path& elsewhere) { fs::create_symlink(elsewhere, f); },
         "lien symbolique refusé", "lien symbolique refusé"},
        {"link to a good file",
         [&](const fs::path& f, const fs::path& elsewhere) {
             // The target would load without error, so the link itself is the sole reason for the
             // refusal.
             test::write_text(elsewhere, good);
             fs::create_symlink(elsewhere, f);
         },
         "lien symbolique refusé", "lien symbolique refusé"},
        {"link to a device",
         [](const fs::path& f, const fs::path&) { fs::create_symlink("/dev/zero", f); },
         "lien symbolique refusé", "lien symbolique refusé"},
        {"too large",
         [&](const fs::path& f, const fs::path&) {
             // Spaces after the JSON text are valid, so size alone makes this file unacceptable:
             // it is over the limit by the length of the good text. The lock does not care about
             // size and is granted.
             test::write_text(f, good + std::string(kFileSizeLimit, ' '));
         },
         "fichier trop grand (plus de 1048576 octets)", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const auto config = dir / "korvash-rezoza-rizoz/config.json";
        const auto lock = dir / "korvash-rezoza-rizoz/config.lock";
        fs::create_directories(config.parent_path());
        // The same kind of object is placed where the configuration and the lock are expected,
        // each with its own target, so the two checks do not disturb each other.
        c.make(config, dir / "elsewhere-config");
        c.make(lock, dir / "elsewhere-lock");
        // Collects paths, not contents. They are sorted because a folder is listed in no fixed
        // order, which would make two equal listings differ.
        const auto listing = [&] {
            std::vector<std::string> names;
            for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
                names.push_back(entry.path().string());
            }
            std::sort(names.begin(), names.end());
            return names;
        };
        // Taken before loading, so the later comparison covers both the load and the attempt at
        // the lock.
        const auto before = listing();

        auto identity = load_identity(config, std::nullopt);
        ASSERT_FALSE(identity);
        EXPECT_EQ(identity.error().text(),
                  "configuration illisible: " + config.string() + ": " + c.config_error);
        // The lock is asked for with the configuration's path; the .lock file is found next to it
        // under the same base name.
        auto taken = take_agent_lock(config);
        if (c.lock_error.empty()) {
            EXPECT_TRUE(taken) << taken.error().text();
        } else {
            ASSERT_FALSE(taken);
            EXPECT_TRUE(taken.error().text().starts_with(
                "verrou de l'agent impossible: " + lock.string() + ": "))
                << taken.error().text();
            EXPECT_TRUE(taken.error().text().ends_with(c.lock_error)) << taken.error().text();
            EXPECT_EQ(listing(), before) << "nothing made or replaced";
        }
    }
}

// The agent's own folder is tightened to 0700 on writing, while a folder with another name keeps
// its mode. The file becomes 0600 in both.
TEST(Identity, WrittenBackPrivate) {
    TempDir dir;
    auto own = dir / "korvash-rezoza-rizoz/config.json";
    auto chosen = dir / "chosen/config.json";
    for (const auto& path : {own, chosen}) {
        test::write_text(path, config_text(R"("seed": ")" + std::string(kSeed) + R"(")"));
        // Starts with wide permissions, so the private modes checked below can only come from the
        // write.
        fs::permissions(path, fs::perms(0644));
        fs::permissions(path.parent_path(), fs::perms(0777));
        auto id = load_identity(path, std::nullopt);
        ASSERT_TRUE(id) << id.error().text();
        ASSERT_TRUE(write_config(path, id->config));
        EXPECT_EQ(mode_of(path), 0600u);
        EXPECT_EQ(test::read_text(path), config_to_json_text(id->config));
    }
    EXPECT_EQ(mode_of(own.parent_path()), 0700u);
    // A folder the user chose for --config is theirs: left as it is.
    EXPECT_EQ(mode_of(chosen.parent_path()), 0777u);

    // A link in the file's place is replaced by the file; what it pointed to stays untouched.
    test::write_text(dir / "target", "cible");
    auto linked = dir / "linked/config.json";
    fs::create_directories(linked.parent_path());
    fs::create_symlink(dir / "target", linked);
    Config config{"dev_0011223344556677", "Poste", kSeed, std::nullopt, std::nullopt, std::nullopt};
    ASSERT_TRUE(write_config(linked, config));
    // is_symlink looks at the path itself without following it, so this shows that a regular file
    // now stands there.
    EXPECT_FALSE(fs::is_symlink(linked));
    EXPECT_EQ(test::read_text(dir / "target"), "cible");
}

TEST(Identity, WriteErrorsNameThePath) {
    TempDir dir;
    fs::create_directories(dir / "ro");
    // The owner may list and enter the folder but not create anything in it.
    fs::permissions(dir / "ro", fs::perms(0500));
    Config config{"dev_0011223344556677", "Poste", kSeed, std::nullopt, std::nullopt, std::nullopt};
    auto written = write_config(dir / "ro/config.json", config);
    if (::geteuid() != 0) {  // root writes anywhere
        ASSERT_FALSE(written);
        EXPECT_TRUE(written.error().text().starts_with((dir / "ro/config.json").string() + ": "))
            << written.error().text();
    }
    // A regular file stands where a parent folder is needed, which fails for root as well. Here
    // the message names the folder that could not be made, not the configuration file.
    test::write_text(dir / "file", "x");
    written = write_config(dir / "file/sub/config.json", config);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().text(),
              (dir / "file/sub").string() + ": Not a directory (os error 20)");
}

// Sets the three text options and leaves the mode and the prompt at their defaults; the console
// cases change those afterwards.
StartSettingsOptions opts(std::optional<std::string> server = std::nullopt,
                          std::optional<std::string> api_key = std::nullopt,
                          std::optional<std::string> allow = std::nullopt) {
    StartSettingsOptions o;
    o.server = std::move(server);
    o.api_key = std::move(api_key);
    o.allow = std::move(allow);
    return o;
}

// The first three steps share c and the file, so each depends on what the step before it stored.
TEST(ApplyStartOptions, Cases) {
    TempDir dir;
    auto path = dir / "config.json";
    Config base{"dev_0011223344556677", "Poste", kSeed, std::nullopt, std::nullopt, std::nullopt};

    // Desktop start without a server: setup case, nothing written.
    Config c = base;
    auto run = apply_start_options(c, path, {});
    ASSERT_TRUE(run);
    EXPECT_EQ(run->server, "");
    EXPECT_EQ(run->api_key, "");
    EXPECT_FALSE(std::filesystem::exists(path));

    // A server option is normalised, stored and announced.
    testing::internal::CaptureStdout();
    run = apply_start_options(c, path, opts("h:8000/", "k", "mouse"));
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(run);
    EXPECT_EQ(run->server, "http://h:8000");
    EXPECT_EQ(run->api_key, "k");
    EXPECT_EQ(c.server, "http://h:8000");
    EXPECT_EQ(c.allow, "mouse");
    EXPECT_EQ(out, "Réglages retenus dans " + path.string() +
                       " : la prochaine fois, plus rien à saisir.\n");
    EXPECT_EQ(test::read_text(path), config_to_json_text(c));

    // Same options again: nothing changes, nothing printed; the desktop start uses the stored
    // server.
    testing::internal::CaptureStdout();
    // The address is already in its normalised form and allow is not given. An option left out
    // keeps its stored value ("mouse" here) and does not count as a change, so there is no
    // announcement.
    run = apply_start_options(c, path, opts("http://h:8000", "k"));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    run = apply_start_options(c, path, {});
    EXPECT_EQ(run->server, "http://h:8000");
    EXPECT_EQ(run->api_key, "k");

    // Console mode asks the prompt when no server is known; its key is trimmed.
    Config console = base;
    int asked = 0;
    testing::internal::CaptureStdout();
    auto console_opts = opts();
    console_opts.ui_mode = 0;
    // Hands back the address and the key as typed. The counter shows that the question is put
    // once.
    console_opts.prompt = [&]() -> std::optional<std::pair<std::string, std::string>> {
        ++asked;
        return std::pair{std::string("srv"), std::string(" cle \n")};
    };
    run = apply_start_options(console, path, console_opts);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(run->server, "http://srv");
    EXPECT_EQ(console.api_key, "cle");

    // Console mode without any address falls back to the local default, unstored.
    Config none = base;
    auto bare = opts();
    bare.ui_mode = 0;
    // No option, no stored server and no prompt to ask.
    run = apply_start_options(none, path, bare);
    EXPECT_EQ(run->server, "http://127.0.0.1:8000");
    EXPECT_FALSE(none.server);
}

// One agent per configuration: a second take fails whether it comes from this process or from
// another one, until the holder closes.
TEST(AgentLock, SecondHandleInProcessAndOtherProcessAreRefused) {
    TempDir dir;
    auto path = dir / "a/config.json";
    auto first = take_agent_lock(path);
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_TRUE(std::filesystem::exists(dir / "a/config.lock"));

    // The lock must exclude a second handle of the same process too; classic POSIX record locks
    // would let it through.
    auto second = take_agent_lock(path);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().text(), kAlreadyRunning);

    // The child reports through its exit code, as its own test failures would not reach the
    // parent. It leaves with _exit so that it does not run the destructors and test teardown it
    // inherited, among them that of the temporary folder.
    pid_t pid = ::fork();
    if (pid == 0) {
        auto other = take_agent_lock(path);
        ::_exit(!other && other.error().text() == kAlreadyRunning ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // The exit code has a meaning only after a normal exit, so a child killed by a signal fails
    // here as well.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    // The child has been waited for, so no inherited copy of the handle is left when the lock is
    // released and taken again.
    first->close();
    EXPECT_TRUE(take_agent_lock(path));
}

// The folder for the lock is created on demand, as the test above relies on. Here a file is in the
// way, and the message names the folder with the system's reason.
TEST(AgentLock, FolderThatCannotBeMade) {
    TempDir dir;
    test::write_text(dir / "file", "x");
    auto result = take_agent_lock(dir / "file/sub/config.json");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(),
              "dossier de configuration impossible à créer: " + (dir / "file/sub").string() +
                  ": Not a directory (os error 20)");
}

}  // namespace
}  // namespace vz
