#include <glib.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "../agent/temp_dir.hpp"
#include "autostart.hpp"
#include "settings_file.hpp"

extern char** environ;

namespace vz {
namespace {

namespace fs = std::filesystem;

class AutostartTest : public testing::Test {
  protected:
    test::TempDir dir_;
    test::ScopedEnv config_{"XDG_CONFIG_HOME", (dir_.path() / "config").c_str()};
    test::ScopedEnv data_{"XDG_DATA_HOME", (dir_.path() / "data").c_str()};
    Host host_;
    CommandRunner runner_{1};
    ShellState shell_{host_, runner_};
    fs::path entry_ = dir_.path() / "config" / "autostart" / "VELMORARemote.desktop";

    // A program that writes the arguments it was started with beside itself.
    fs::path make_program(const fs::path& folder) {
        fs::create_directories(folder);
        fs::path program = folder / "prog";
        test::write_text(program,
                         "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > \"$(dirname \"$0\")/args\"\n");
        ::chmod(program.c_str(), 0700);
        return program;
    }

    std::string answer(bool enabled) {
        auto r = set_autostart(shell_, enabled);
        return r ? serialize_settings(r.value()).dump() : "error " + r.error().text();
    }
};

// Starts the entry as a desktop session does at log-on, through GLib's Desktop Entry loader and
// launcher, and waits for the program. (GLib's loader looks the program up before it expands
// "%%", so a path holding "%" is left to exec_arguments.) It runs in a process of its own, so
// that no thread of GLib's reads this process's environment while a fixture changes it.
bool launch_entry(const fs::path& entry) {
    const char* argv[] = {VZ_LAUNCH_ENTRY, entry.c_str(), nullptr};
    pid_t pid = 0;
    if (::posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char* const*>(argv), environ) !=
        0) {
        ADD_FAILURE() << "cannot start " << argv[0];
        return false;
    }
    int status = 0;
    return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The Exec line as a Desktop Entry reader takes it apart: GLib's key file string (which refuses
// unknown escapes), the "%%" field code, then GLib's quoting rules.
std::vector<std::string> exec_arguments(const fs::path& entry) {
    GKeyFile* file = g_key_file_new();
    std::vector<std::string> out;
    GError* error = nullptr;
    gchar* exec = nullptr;
    if (g_key_file_load_from_file(file, entry.c_str(), G_KEY_FILE_NONE, &error)) {
        exec = g_key_file_get_string(file, "Desktop Entry", "Exec", &error);
    }
    if (exec) {
        std::string line;
        for (const char* p = exec; *p; ++p) {
            line += *p;
            if (p[0] == '%' && p[1] == '%') {
                ++p;
            }
        }
        gchar** argv = nullptr;
        if (g_shell_parse_argv(line.c_str(), nullptr, &argv, &error)) {
            for (gchar** a = argv; *a; ++a) {
                out.emplace_back(*a);
            }
            g_strfreev(argv);
        }
    }
    if (error) {
        ADD_FAILURE() << error->message;
        g_clear_error(&error);
    }
    g_free(exec);
    g_key_file_free(file);
    return out;
}

TEST_F(AutostartTest, ExecLineKeepsEveryPathWhole) {
    for (const char* folder :
         {"plain", "with space", "quote\"s", "apo'strophe", "100% sure", "%c and %%", "$HOME",
          "back\\slash", "tick`x`", "\\\"$`%", "été ünïcode", "trailing\\"}) {
        fs::path program = fs::path("/opt") / folder / "prog";
        shell_.program_path = [program]() -> Result<fs::path> { return program; };
        ASSERT_EQ(answer(true),
                  R"({"server":"","configured":false,"mode":"control","autostart":true})");
        EXPECT_EQ(exec_arguments(entry_), (std::vector<std::string>{program, "--minimized"}))
            << test::read_text(entry_);
    }
}

TEST_F(AutostartTest, SessionStartsTheEntryMinimized) {
    fs::path program = make_program(dir_.path() / "my \"apps\" $HOME `x` \\ d'été");
    shell_.program_path = [program]() -> Result<fs::path> { return program; };

    EXPECT_EQ(answer(true),
              R"({"server":"","configured":false,"mode":"control","autostart":true})");
    EXPECT_EQ(load_settings_file().autostart, true);
    std::string text = test::read_text(entry_);
    EXPECT_EQ(text.rfind("[Desktop Entry]\nType=Application\nName=VELMORA Zivaze\n", 0), 0u)
        << text;
    ASSERT_TRUE(launch_entry(entry_));
    EXPECT_EQ(test::read_text(program.parent_path() / "args"),
              program.string() + "\n--minimized\n");

    // On twice rewrites the same entry; off removes it; off again is done too.
    EXPECT_EQ(answer(true),
              R"({"server":"","configured":false,"mode":"control","autostart":true})");
    EXPECT_EQ(test::read_text(entry_), text);
    EXPECT_EQ(answer(false),
              R"({"server":"","configured":false,"mode":"control","autostart":false})");
    EXPECT_FALSE(fs::exists(entry_));
    EXPECT_EQ(answer(false),
              R"({"server":"","configured":false,"mode":"control","autostart":false})");
}

TEST_F(AutostartTest, FailuresLeaveTheStoredFlag) {
    const std::string cannot = "error Démarrage automatique impossible : ";
    SettingsFile stored;
    stored.server = "https://h.example";
    stored.key = "k";
    stored.mode = "host";
    ASSERT_TRUE(write_settings_file(stored));

    shell_.program_path = []() -> Result<fs::path> {
        return Error("Programme introuvable : No such file or directory (os error 2)");
    };
    EXPECT_EQ(answer(true), "error Programme introuvable : No such file or directory (os error 2)");

    shell_.program_path = []() -> Result<fs::path> { return fs::path("/opt/a\nb/prog"); };
    EXPECT_EQ(answer(true), cannot + "le chemin du programme contient un caractère de contrôle.");
    shell_.program_path = []() -> Result<fs::path> { return fs::path("/opt/\xff/prog"); };
    EXPECT_EQ(answer(true), cannot + "le chemin du programme n'est pas un texte UTF-8.");
    EXPECT_FALSE(fs::exists(entry_));

    // The entry's folder cannot be made: a file stands in its place.
    shell_.program_path = []() -> Result<fs::path> { return fs::path("/opt/app/prog"); };
    test::write_text(entry_.parent_path(), "");
    EXPECT_EQ(answer(true).rfind(cannot, 0), 0u);
    EXPECT_EQ(load_settings_file(), stored);
    fs::remove(entry_.parent_path());

    // An entry that cannot be removed is reported, and the flag stays on.
    EXPECT_EQ(answer(true), R"({"server":"https://h.example","configured":true,"mode":"host",)"
                            R"("autostart":true})");
    fs::remove(entry_);
    fs::create_directories(entry_ / "x");
    EXPECT_EQ(answer(false).rfind(cannot, 0), 0u);
    EXPECT_TRUE(load_settings_file().autostart);
    fs::remove_all(entry_);

    // A settings file that cannot be read counts as the defaults.
    test::write_text(settings_path(), "{");
    EXPECT_EQ(answer(false),
              R"({"server":"","configured":false,"mode":"control","autostart":false})");
}

}  // namespace
}  // namespace vz
