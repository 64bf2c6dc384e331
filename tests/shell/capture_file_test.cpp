#include "capture_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "../agent/temp_dir.hpp"
#include "fs_util.hpp"
#include "identity.hpp"
#include "text.hpp"

namespace vz {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using std::chrono::system_clock;

const std::string kSignature = "\x89PNG\r\n\x1a\n";

std::string b64(std::string_view bytes) {
    return base64_encode(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

std::string text_of(const Result<std::string>& r) {
    return r ? "ok " + r.value() : "error " + r.error().text();
}

system_clock::time_point at(std::int64_t seconds, int millis = 0) {
    return system_clock::time_point(std::chrono::seconds(seconds) +
                                    std::chrono::milliseconds(millis));
}

TEST(CaptureDecode, Base64AndSignatureTable) {
    const std::string png = kSignature + "IHDR\0\x01\xff"s;
    const std::string illegible = "error Capture illisible.";
    const std::string not_png = "error Ce n'est pas une image PNG.";
    struct Case {
        std::string input;
        std::string expected;
    };
    const Case cases[] = {
        {b64(png), "ok " + png},
        {"iVBORw0KGgo=", "ok " + kSignature},  // the signature alone
        {" \t\r\n" + b64(png) + "\n\r \u3000", "ok " + png},
        {"iVBORw0K\nGgo=", illegible},
        {"iVBORw0K Ggo=", illegible},
        {"iVBORw0KGgo", illegible},    // not a multiple of four
        {"iVBORw0KGgo==", illegible},  // too much padding
        {"iVBORw0KGgp=", illegible},   // unused low bits not zero
        {"data:image/png;base64,iVBORw0KGgo=", illegible},
        {"iVBORw0KGg-_", illegible},  // the URL-safe alphabet
        {"iVBORw0KGgo=\0"s, illegible},
        {"iVBORw0KGgpJS\xbeRSZGF0YQ==", illegible},  // a byte over 0x7f in place of "/"
        {"", not_png},
        {b64("\xff\xd8\xff\xe0\x00\x10JFIF\x00"s), not_png},
        {b64(kSignature.substr(0, 7)), not_png},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text_of(decode_capture(c.input)), c.expected) << c.input;
    }
}

// The white space around the Base64 text: Unicode white space at both ends, nothing else.
TEST(CaptureDecode, TrimTable) {
    const std::pair<std::string, std::string> cases[] = {
        {" \t\nab c\r\n ", "ab c"},
        {"\u3000\u00a0ab\u2029\u0085", "ab"},
        {"ab\u200b", "ab\u200b"},                       // zero width space: not white space
        {"ab\xe3\x80", "ab\xe3\x80"},                   // a cut sequence stays
        {"ab\x80\x80\x80\x80 ", "ab\x80\x80\x80\x80"},  // stray continuation bytes stay
        {"ab\xe3\xe3\x80\x80", "ab\xe3"},               // U+3000 after an invalid lead byte
        {"\xe3\x80\x80", ""},
        {"  ", ""},
        {"", ""},
    };
    for (const auto& [text, trimmed] : cases) {
        EXPECT_EQ(trim(text), trimmed) << text;
    }
}

TEST(CaptureDecode, SizeLimitsAtTheirEdges) {
    // The largest picture: the signature and four bytes, then zeros ("AAAA" is three of them).
    std::string text = b64(kSignature + "IHDR");
    text.append((kCaptureBytesMax - 12) / 3 * 4, 'A');
    ASSERT_EQ(text.size(), 41943040u);
    // Room for 16 bytes of white space around it, not one more.
    auto decoded = decode_capture("        " + text + "        ");
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->size(), kCaptureBytesMax);
    EXPECT_EQ(text_of(decode_capture("         " + text + "        ")),
              "error Capture trop volumineuse.");
    // One decoded byte too many, in a text short enough to be decoded.
    text += "AA==";
    ASSERT_LE(text.size(), kCaptureBase64Max);
    EXPECT_EQ(text_of(decode_capture(text)), "error Capture trop volumineuse.");
}

TEST(CaptureName, DevicePartTable) {
    const std::pair<const char*, const char*> cases[] = {
        {"Bureau d'accueil (2e ét)", "Bureau_d_accueil__2e__t"},
        {"Ordinateur portable du salon", "Ordinateur_portable_du_s"},
        {"PC-Salon", "PC-Salon"},
        {"-ab_", "-ab"},
        {"  ** *  ", "appareil"},
        {"", "appareil"},
        {"__", "appareil"},
        // 24 characters, not 24 bytes: 23 accented letters and the "A".
        {"éééééééééééééééééééééééAB", "A"},
        {"Été 😀 salon", "t____salon"},
    };
    for (const auto& [device, part] : cases) {
        EXPECT_EQ(capture_device_part(device), part) << device;
    }
}

TEST(CaptureName, StampAndNumberedNames) {
    EXPECT_EQ(capture_stamp(at(0)), "19700101-000000");
    EXPECT_EQ(capture_stamp(at(-1)), "19700101-000000");
    EXPECT_EQ(capture_stamp(at(-86400 * 400)), "19700101-000000");
    EXPECT_EQ(capture_stamp(at(1709251199, 999)), "20240229-235959");  // fractions dropped
    EXPECT_EQ(capture_stamp(at(1709251200)), "20240301-000000");
    EXPECT_EQ(capture_stamp(at(4102444800)), "21000101-000000");

    EXPECT_EQ(capture_file_name("PC-Salon", "20240301-000000", 1),
              "VELMORA-Zivaze-PC-Salon-20240301-000000.png");
    EXPECT_EQ(capture_file_name("PC-Salon", "20240301-000000", 2),
              "VELMORA-Zivaze-PC-Salon-20240301-000000-2.png");
    EXPECT_EQ(capture_file_name("a", "20240301-000000", 99),
              "VELMORA-Zivaze-a-20240301-000000-99.png");
}

class CaptureSave : public testing::Test {
  protected:
    test::TempDir dir_;
    fs::path folder_ = dir_ / "home/Images";
    const std::string png_ = kSignature + "data";
    const system_clock::time_point now_ = at(1709251199);
    const std::string base_ = "VELMORA-Zivaze-PC-Salon-20240229-235959";

    Result<std::string> save(const fs::path& folder) {
        return save_capture(b64(png_), "PC-Salon", now_, folder);
    }

    std::size_t files_in(const fs::path& folder) const {
        return static_cast<std::size_t>(
            std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
    }
};

TEST_F(CaptureSave, NewFilesNeverOverwrite) {
    auto first = save(folder_);  // the missing folders are made
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_EQ(first.value(), (folder_ / (base_ + ".png")).string());
    EXPECT_EQ(test::read_text(first.value()), png_);

    EXPECT_EQ(text_of(save(folder_)), "ok " + (folder_ / (base_ + "-2.png")).string());
    EXPECT_EQ(test::read_text(first.value()), png_);

    // A dangling link in the way is neither followed nor replaced.
    fs::create_symlink(dir_ / "elsewhere", folder_ / (base_ + "-3.png"));
    EXPECT_EQ(text_of(save(folder_)), "ok " + (folder_ / (base_ + "-4.png")).string());
    EXPECT_FALSE(fs::exists(dir_ / "elsewhere"));
}

// A capture and the folders made for it take the modes the user's umask leaves, as the files
// of any other program do.
TEST_F(CaptureSave, ModesFollowTheUmask) {
    auto mode_of = [](const fs::path& p) {
        struct stat st {};
        EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
        return st.st_mode & 0777;
    };
    struct Case {
        mode_t umask, file, folder;
    };
    for (const Case& c : {Case{022, 0644, 0755}, Case{077, 0600, 0700}, Case{002, 0664, 0775}}) {
        const fs::path folder = dir_ / std::to_string(c.umask) / "Images";
        const mode_t before = ::umask(c.umask);
        auto saved = save(folder);
        ::umask(before);
        ASSERT_TRUE(saved) << saved.error().text();
        EXPECT_EQ(mode_of(saved.value()), c.file) << "umask " << std::oct << c.umask;
        EXPECT_EQ(mode_of(folder), c.folder) << "umask " << std::oct << c.umask;
        EXPECT_EQ(mode_of(folder.parent_path()), c.folder) << "umask " << std::oct << c.umask;
    }
}

TEST_F(CaptureSave, AllNamesTaken) {
    fs::create_directories(folder_);
    test::write_text(folder_ / (base_ + ".png"), "old");
    for (int n = 2; n <= 99; ++n) {
        test::write_text(folder_ / (base_ + "-" + std::to_string(n) + ".png"), "old");
    }
    EXPECT_EQ(text_of(save(folder_)), "error Trop de captures portent déjà ce nom.");
    EXPECT_EQ(files_in(folder_), 99u);
    EXPECT_EQ(test::read_text(folder_ / (base_ + "-50.png")), "old");
}

TEST_F(CaptureSave, FailuresCreateNothing) {
    test::write_text(dir_ / "plain", "x");
    auto folder = save(dir_ / "plain/Images");
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().text().rfind("Dossier des captures inaccessible : ", 0), 0u)
        << folder.error().text();

    // A folder where no file can be made, even by root.
    auto file = save("/proc");
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().text().rfind("Enregistrement impossible : ", 0), 0u)
        << file.error().text();

    // A refused picture makes no folder either.
    EXPECT_EQ(text_of(save_capture("iVBORw0KGgp=", "PC", now_, folder_)),
              "error Capture illisible.");
    EXPECT_FALSE(fs::exists(folder_));
}

// The Pictures folder as xdg-user-dir finds it, and where captures go without one.
TEST_F(CaptureSave, FolderLookupAndFallback) {
    test::ScopedEnv home("HOME", (dir_ / "home").c_str());
    test::ScopedEnv config("XDG_CONFIG_HOME", (dir_ / "cfg").c_str());
    test::ScopedEnv variable("XDG_PICTURES_DIR", nullptr);
    const fs::path dirs = dir_ / "cfg/user-dirs.dirs";
    struct Case {
        const char* listed;    // user-dirs.dirs; nullptr: no file
        const char* variable;  // $XDG_PICTURES_DIR; nullptr: unset
        fs::path expected;
    };
    const Case cases[] = {
        {nullptr, nullptr, dir_ / "home/Pictures"},
        {nullptr, "/var/pics", "/var/pics"},
        {nullptr, "relative/pics", dir_ / "home/Pictures"},
        {"XDG_PICTURES_DIR=\"$HOME/Images\"\n", "/var/pics", dir_ / "home/Images"},
        {"# XDG_PICTURES_DIR=\"/no\"\n  XDG_PICTURES_DIR = \"/srv/Mes \\\"images\\\"\"\n", nullptr,
         "/srv/Mes \"images\""},
        {"XDG_PICTURES_DIR=\"/first\"\nXDG_PICTURES_DIR=\"/second\"", nullptr, "/second"},
        {"XDG_PICTURES_DIR=\"$HOME\"\n", nullptr, dir_ / "home"},
        // Forms xdg-user-dir does not take leave the next source to answer.
        {"XDG_PICTURES_DIR=\"images\"\nXDG_PICTURES_DIR=\"$HOMEX/a\"\n"
         "XDG_PICTURES_DIRS=\"/x\"\nXDG_PICTURES_DIR=\"/unclosed\n",
         "/var/pics", "/var/pics"},
        {"XDG_DOWNLOAD_DIR=\"$HOME/dl\"\n", nullptr, dir_ / "home/Pictures"},
    };
    for (const auto& c : cases) {
        fs::remove(dirs);
        if (c.listed) {
            test::write_text(dirs, c.listed);
        }
        test::ScopedEnv pictures("XDG_PICTURES_DIR", c.variable);
        EXPECT_EQ(capture_folder(), c.expected)
            << (c.listed ? c.listed : "") << " | " << (c.variable ? c.variable : "");
    }

    // Without $HOME and without any XDG folder, captures go into the current folder.
    test::ScopedEnv no_home("HOME", nullptr);
    test::ScopedEnv no_config("XDG_CONFIG_HOME", nullptr);
    EXPECT_EQ(user_pictures_dir(), std::nullopt);
    ASSERT_EQ(capture_folder(), fs::path("."));
    fs::path previous = fs::current_path();
    fs::create_directories(dir_ / "cwd");
    fs::current_path(dir_ / "cwd");
    auto saved = save(capture_folder());
    fs::current_path(previous);
    EXPECT_EQ(text_of(saved), "ok ./" + base_ + ".png");
    EXPECT_EQ(test::read_text(dir_ / "cwd" / (base_ + ".png")), png_);
}

}  // namespace
}  // namespace vz
