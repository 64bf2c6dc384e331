/*
 * Exercises the settings file from text to SettingsFile and back, on real files in a temporary
 * folder. Reading falls back to the defaults for a text or file it does not accept; writing seals
 * the controller key with a second file, the sealing key held by KeyProtector. The tests therefore
 * look at both files: their contents, their permission bits and what happens when either one is
 * missing, replaced or blocked. Within a test the steps build on each other, since a write changes
 * what the next load sees.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "../agent/temp_dir.hpp"
#include "identity.hpp"
#include "settings_file.hpp"

namespace vz {
namespace {

namespace fs = std::filesystem;

// GoogleTest builds a new fixture object for each test, so file_ and keys_ start from that test's
// own dir_.
class SettingsFileTest : public testing::Test {
  protected:
    // Must stay the first member: file_ and keys_ are initialised from it, in declaration order.
    test::TempDir dir_;
    fs::path file_ = dir_ / "config/velmora-remote-desktop/config.json";
    KeyProtector keys_{dir_ / "data/velmora-remote-desktop/settings.key"};

    // Reads from disk at each call, so comparing load() with a value checks what was really
    // stored.
    SettingsFile load() const { return load_settings_file(file_, keys_); }
};

// Permission bits only, the file type masked off. stat follows links, so for a link this is the
// mode of its target. If stat fails, the test is marked failed and the result is 0.
mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
}

// Reading is all or nothing: one member of the wrong type discards the good ones too, as in
// {"key": null, "mode": "host"}, which does not yield "host".
TEST_F(SettingsFileTest, ReadingTable) {
    const SettingsFile defaults;
    struct Case {
        const char* text;
        SettingsFile expected;
    };
    // A repeated known member is refused even when both values agree, while repeats of unknown
    // names, at the top or nested, are skipped. Absent members keep their defaults, and mode takes
    // any string. In the last two rows, C3 announces a two-byte character that 28 cannot complete,
    // and FF occurs nowhere in UTF-8; the second shows that skipped members are checked as well.
    const Case cases[] = {
        {R"({"mode": "host"})", {"", "", "host", false}},
        {R"({"server": "https://a.example", "key": "k", "mode": "both", "autostart": true})",
         {"https://a.example", "k", "both", true}},
        {R"({"extra": [1, {"x": 1, "x": 2}], "mode": "both", "other": 1, "other": 2})",
         {"", "", "both", false}},
        {R"({"mode": "anything at all"})", {"", "", "anything at all", false}},
        {"  {\"autostart\": true}\n\t ", {"", "", "control", true}},
        {R"({"server": "a", "server": "b"})", defaults},
        {R"({"mode": "host", "mode": "host"})", defaults},
        {R"({"key": null, "mode": "host"})", defaults},
        {R"({"server": 3, "mode": "host"})", defaults},
        {R"({"autostart": "true", "mode": "host"})", defaults},
        {R"({"autostart": 1, "mode": "host"})", defaults},
        {R"({"mode": "host"} x)", defaults},
        {R"({"mode": "host"}{})", defaults},
        {R"({"mode": "host",})", defaults},
        {R"(["mode", "host"])", defaults},
        {R"("host")", defaults},
        {"null", defaults},
        {"true", defaults},
        {"42", defaults},
        {"", defaults},
        {"{\"mode\": \"h\xC3\x28st\"}", defaults},            // not UTF-8
        {"{\"mode\": \"host\", \"x\": \"\xFF\"}", defaults},  // not UTF-8 in a skipped member
    };
    for (const auto& c : cases) {
        test::write_text(file_, c.text);
        EXPECT_EQ(load(), c.expected) << c.text;
    }
    // A missing file reads like a refused one. The view's second member is "configured", false
    // here because there is no key.
    fs::remove(file_);
    EXPECT_EQ(load(), defaults);
    EXPECT_EQ(settings_view(load()), (Settings{"", false, "control", false}));
}

TEST_F(SettingsFileTest, WrittenFormIsExact) {
    SettingsFile s;
    s.autostart = true;
    ASSERT_TRUE(write_settings_file(file_, s, keys_));
    EXPECT_EQ(test::read_text(file_),
              "{\n  \"server\": \"\",\n  \"key\": \"\",\n  \"mode\": \"control\",\n"
              "  \"autostart\": true\n}");
    // Texts are JSON-escaped, non-ASCII kept as it is.
    EXPECT_EQ(settings_file_text({"https://é\"\\\n", "", "both", false}),
              "{\n  \"server\": \"https://é\\\"\\\\\\n\",\n  \"key\": \"\",\n  \"mode\": "
              "\"both\",\n  \"autostart\": false\n}");
    // The write itself created the file and its folder, so these modes are its own choice: access
    // for the owner alone.
    EXPECT_EQ(mode_of(file_), 0600u);
    EXPECT_EQ(mode_of(file_.parent_path()), 0700u);
    // An empty key needs no sealing key.
    EXPECT_FALSE(fs::exists(keys_.key_path()));
}

TEST_F(SettingsFileTest, KeyInClearIsReadThenStoredSealed) {
    test::write_text(file_,
                     R"({"server": "https://a.example", "key": "clé-secrète", "mode": "host"})");
    SettingsFile read = load();
    EXPECT_EQ(read.key, "clé-secrète");
    EXPECT_TRUE(settings_view(read).configured);
    // The view tells whether a key is set, not the key: the serialised text has no "key" member.
    EXPECT_EQ(
        serialize_settings(settings_view(read)).dump(),
        R"({"server":"https://a.example","configured":true,"mode":"host","autostart":false})");

    ASSERT_TRUE(write_settings_file(file_, read, keys_));
    std::string written = test::read_text(file_);
    // "secr" is the plain ASCII part of the key, so the search works however the accented letters
    // around it might be escaped.
    EXPECT_EQ(written.find("secr"), std::string::npos) << written;
    auto stored = nlohmann::json::parse(written)["key"].get<std::string>();
    EXPECT_TRUE(base64_decode(stored));
    EXPECT_EQ(load(), read);
    EXPECT_EQ(mode_of(keys_.key_path()), 0600u);
    EXPECT_EQ(mode_of(keys_.key_path().parent_path()), 0700u);
    EXPECT_EQ(fs::file_size(keys_.key_path()), 32u);

    // Sealing twice gives different texts (fresh nonce) that open to the same key.
    ASSERT_TRUE(write_settings_file(file_, read, keys_));
    EXPECT_NE(nlohmann::json::parse(test::read_text(file_))["key"].get<std::string>(), stored);
    EXPECT_EQ(load().key, "clé-secrète");
}

TEST_F(SettingsFileTest, CopiedFileYieldsOnlyTheSealedText) {
    SettingsFile s{"https://a.example", "the-controller-key", "control", false};
    ASSERT_TRUE(write_settings_file(file_, s, keys_));
    std::string stored = nlohmann::json::parse(test::read_text(file_))["key"].get<std::string>();

    // Another account: its own sealing key, or none at all.
    KeyProtector other(dir_ / "other/settings.key");
    // Called for its effect: sealing something gives this other account a sealing key file of its
    // own.
    ASSERT_TRUE(other.protect("x"));
    // A sealed text that does not open is returned unchanged as the key, so the copy reveals only
    // what the file already shows. With an unsafe sealing key the outcome differs: the key then
    // reads as empty.
    EXPECT_EQ(load_settings_file(file_, other).key, stored);
    EXPECT_EQ(load_settings_file(file_, KeyProtector(dir_ / "none/settings.key")).key, stored);
    EXPECT_FALSE(fs::exists(dir_ / "none/settings.key"));  // reading never makes a key
}

TEST_F(SettingsFileTest, KeyThatCannotBeSealedIsNeverWrittenInClear) {
    // A regular file stands where the sealing key's folder would have to be, so the key cannot be
    // created there, whatever the user's rights.
    test::write_text(dir_ / "blocker", "a file where a folder should be");
    KeyProtector blocked(dir_ / "blocker/settings.key");
    SettingsFile s{"https://a.example", "the-controller-key", "control", false};
    auto written = write_settings_file(file_, s, blocked);
    ASSERT_FALSE(written);
    // rfind from position 0 can match only at the start: this tests the prefix and leaves the
    // system's part of the message open.
    EXPECT_EQ(written.error().text().rfind("Protection de la clé impossible : ", 0), 0u)
        << written.error().text();
    EXPECT_FALSE(fs::exists(file_));
}

// A sealing key that cannot be trusted: the sealed text is never taken for the key, which reads
// as absent while the other members read as stored; a write without a key keeps the stored one;
// the next save of a key puts a fresh sealing key in place, or says why not.
TEST_F(SettingsFileTest, UnsafeSealingKey) {
    struct Case {
        const char* what;
        std::function<void(const fs::path& key, const fs::path& elsewhere)> spoil;
        // Whether the next save of a key can put a new sealing key at that path.
        bool repaired;
    };
    const Case cases[] = {
        {"readable by others",
         [](const fs::path& key, const fs::path&) { fs::permissions(key, fs::perms(0644)); }, true},
        {"a link to a private key",
         [](const fs::path& key, const fs::path& elsewhere) {
             fs::rename(key, elsewhere);
             fs::create_symlink(elsewhere, key);
         },
         true},
        {"a FIFO",
         [](const fs::path& key, const fs::path&) {
             fs::remove(key);
             // ASSERT_EQ leaves only this lambda, which must return void for it to compile; the
             // failure is recorded but the loop goes on.
             ASSERT_EQ(::mkfifo(key.c_str(), 0600), 0);
         },
         true},
        {"a folder",
         [](const fs::path& key, const fs::path&) {
             fs::remove(key);
             // The entry inside makes the folder non-empty, so neither unlink nor rmdir could
             // clear the path.
             fs::create_directories(key / "inside");
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears the previous row's spoiled key and its "elsewhere.key", so the write below starts
        // with a new sealing key.
        fs::remove_all(dir_ / "data");
        const SettingsFile stored{"https://a.example", "the-controller-key", "host", true};
        ASSERT_TRUE(write_settings_file(file_, stored, keys_));
        ASSERT_EQ(load(), stored);
        const std::string sealed = nlohmann::json::parse(test::read_text(file_))["key"];
        const fs::path elsewhere = dir_ / "data/elsewhere.key";
        c.spoil(keys_.key_path(), elsewhere);

        // The fifth member carries the sealed text that could not be opened. Keeping it apart from
        // the empty key lets a later write put it back unchanged.
        const SettingsFile without_key{"https://a.example", "", "host", true, sealed};
        EXPECT_EQ(load(), without_key);
        EXPECT_FALSE(settings_view(load()).configured);

        // A change of another member leaves the stored key as it was.
        SettingsFile changed = load();
        changed.mode = "control";
        ASSERT_TRUE(write_settings_file(file_, changed, keys_));
        EXPECT_EQ(nlohmann::json::parse(test::read_text(file_))["key"], sealed);
        EXPECT_EQ(load(), changed);

        // This save has a key to seal, so the spoiled sealing key can no longer be left alone.
        // Where it cannot be replaced, the save fails and the file keeps its former contents, mode
        // "control" and the old sealed text included.
        const SettingsFile next{"https://a.example", "new-key", "both", false};
        auto written = write_settings_file(file_, next, keys_);
        if (c.repaired) {
            ASSERT_TRUE(written) << written.error().text();
            // symlink_status does not follow links, so a link left in place fails here even if it
            // leads to a regular file.
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(keys_.key_path())));
            EXPECT_EQ(mode_of(keys_.key_path()), 0600u);
            EXPECT_EQ(load(), next);
        } else {
            ASSERT_FALSE(written);
            EXPECT_EQ(
                written.error().text(),
                "Protection de la clé impossible : clé de protection non sûre et impossible à "
                "remplacer: " +
                    keys_.key_path().string() + ": Is a directory (os error 21)");
            EXPECT_EQ(load(), changed);
        }
        // Exists only in the link row. A repair that wrote through the link would have altered
        // this file.
        if (fs::exists(elsewhere)) {
            EXPECT_EQ(mode_of(elsewhere), 0600u) << "a linked key is left as it was";
            EXPECT_EQ(fs::file_size(elsewhere), 32u);
        }
    }
}

// What the settings file can be instead of a small regular file: the defaults, at once. Writing
// puts a private file in its place.
TEST_F(SettingsFileTest, FileTypesReadAsDefaults) {
    // Valid settings, so reading through the link would give "host" instead of the defaults and
    // fail the row.
    const std::string good = R"({"server": "https://a.example", "mode": "host"})";
    struct Case {
        const char* what;
        std::function<void(const fs::path& file)> make;
    };
    // Opening a FIFO in the ordinary way waits for a writer, and /dev/zero has no end, so a plain
    // read could hang on either. The large file is valid JSON followed by 1048576 spaces; trailing
    // blanks are accepted elsewhere, so its size alone is what refuses it.
    const Case cases[] = {
        {"FIFO", [](const fs::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }},
        {"link to a good file",
         [&](const fs::path& f) {
             test::write_text(f.parent_path() / "elsewhere.json", good);
             fs::create_symlink(f.parent_path() / "elsewhere.json", f);
         }},
        {"link to a device", [](const fs::path& f) { fs::create_symlink("/dev/zero", f); }},
        {"too large",
         [&](const fs::path& f) { test::write_text(f, good + std::string(1 << 20, ' ')); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(file_.parent_path());
        fs::create_directories(file_.parent_path());
        c.make(file_);
        EXPECT_EQ(load(), SettingsFile{});
        ASSERT_TRUE(write_settings_file(file_, SettingsFile{"https://b.example", "", "both", false},
                                        keys_));
        // Also shows that the write replaced the special file: had it written through the link,
        // load() would still meet a link and return the defaults.
        EXPECT_EQ(load().server, "https://b.example");
    }

    // An existing file and folder that others could read are written back private.
    fs::permissions(file_, fs::perms(0644));
    fs::permissions(file_.parent_path(), fs::perms(0777));
    ASSERT_TRUE(write_settings_file(file_, {}, keys_));
    EXPECT_EQ(mode_of(file_), 0600u);
    EXPECT_EQ(mode_of(file_.parent_path()), 0700u);
}

TEST_F(SettingsFileTest, WriteFailuresAreFrenchTexts) {
    // The settings have an empty key and need no sealing, so both failures come from the settings
    // path itself. Here a file stands where a folder is needed.
    test::write_text(dir_ / "plain", "x");
    auto folder = write_settings_file(dir_ / "plain/sub/config.json", {}, keys_);
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().text().rfind("Dossier de configuration impossible : ", 0), 0u);

    fs::create_directories(dir_ / "target/config.json");  // a folder in the file's place
    auto file = write_settings_file(dir_ / "target/config.json", {}, keys_);
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().text().rfind("Enregistrement impossible : ", 0), 0u);
}

TEST(SettingsPaths, FollowTheXdgFolders) {
    test::ScopedEnv config("XDG_CONFIG_HOME", "/cfg");
    test::ScopedEnv data("XDG_DATA_HOME", "/dat");
    EXPECT_EQ(settings_path(), fs::path("/cfg/velmora-remote-desktop/config.json"));
    EXPECT_EQ(default_protection_key_path(), fs::path("/dat/velmora-remote-desktop/settings.key"));
    // XDG paths must be absolute, so "rel" is ignored and the folder under HOME is used.
    test::ScopedEnv relative("XDG_DATA_HOME", "rel");
    test::ScopedEnv home("HOME", "/home/u");
    EXPECT_EQ(user_data_dir(), fs::path("/home/u/.local/share"));
}

TEST(SettingsMode, HostModes) {
    EXPECT_EQ(default_mode(), "control");
    EXPECT_TRUE(is_host_mode("host"));
    EXPECT_TRUE(is_host_mode("both"));
    // The match is exact: case, a trailing blank or an extra letter each make it fail.
    for (const char* other : {"control", "Host", "both ", "", "hosts"}) {
        EXPECT_FALSE(is_host_mode(other)) << other;
    }
}

}  // namespace
}  // namespace vz
