// velmora-zivaze: the desktop program. One window with the controller's page, the tray icon,
// the page's commands, and the in-process agent that the page starts.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QIcon>
#include <QSocketNotifier>
#include <QWebChannel>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agent/start.hpp"
#include "app_info.hpp"
#include "bridge.hpp"
#include "consent_box.hpp"
#include "dispatcher.hpp"
#include "display_check.hpp"
#include "fs_util.hpp"
#include "key_protection.hpp"
#include "platform/clipboard.hpp"
#include "settings_file.hpp"
#include "shell_window.hpp"
#include "tray.hpp"
#include "web_assets.hpp"

namespace {

using namespace std::chrono_literals;

std::atomic<bool> g_starting = true;
// What Qt said during the start-up (the last few messages above debug), which tells a fatal
// error's cause: a platform plugin that does not load is told as information. Qt may log from any
// thread.
std::mutex g_start_messages_mutex;
std::vector<std::string> g_start_messages;
QtMessageHandler g_previous_handler = nullptr;
int g_signal_pipe[2] = {-1, -1};

void write_stderr(const std::string& line) {
    std::string text = line + "\n";
    [[maybe_unused]] auto n = ::write(STDERR_FILENO, text.data(), text.size());
}

// A start-up that cannot go on ends with this one line and status 101.
[[noreturn]] void fail_start(const std::string& cause) {
    write_stderr(std::string("échec du démarrage d'") + vz::kAppTitle + " Desktop : " + cause);
    std::fflush(nullptr);
    std::_Exit(101);
}

// The system loader's reason why a platform plugin of Qt does not load, looked for where Qt
// looks.
std::string plugin_load_error(const std::string& name) {
    std::vector<std::string> dirs;
    for (const QString& dir : QCoreApplication::libraryPaths()) {
        dirs.push_back(dir.toStdString());
    }
    return vz::platform_plugin_load_error(name, dirs);
}

// Qt's own fatal errors during start-up end the same way; Qt's failure to start its platform
// ("no Qt platform plugin could be initialized", whatever the cause) is said in French with its
// cause.
void message_handler(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (type == QtFatalMsg && g_starting) {
        if (message.contains(QStringLiteral("no Qt platform plugin could be initialized"))) {
            std::vector<std::string> said;
            {
                std::lock_guard lock(g_start_messages_mutex);
                said = g_start_messages;
            }
            fail_start(vz::platform_failure_text(message.toStdString(), said,
                                                 vz::process_display_env(), plugin_load_error));
        }
        fail_start(message.toStdString());
    }
    if (type != QtDebugMsg && g_starting) {
        std::lock_guard lock(g_start_messages_mutex);
        if (g_start_messages.size() == 16) {
            g_start_messages.erase(g_start_messages.begin());
        }
        g_start_messages.push_back(message.toStdString());
    }
    if (g_previous_handler) {
        g_previous_handler(type, context, message);
    } else {
        write_stderr(qFormatLogMessage(type, context, message).toStdString());
    }
}

// Chromium refuses to run its sandbox as root; as root (CI) the program runs without it.
void disable_sandbox_for_root() {
    if (::geteuid() != 0) {
        return;
    }
    const char* given = std::getenv("QTWEBENGINE_CHROMIUM_FLAGS");
    std::string flags = given ? given : "";
    if (flags.find("--no-sandbox") == std::string::npos) {
        flags += flags.empty() ? "--no-sandbox" : " --no-sandbox";
        ::setenv("QTWEBENGINE_CHROMIUM_FLAGS", flags.c_str(), 1);
    }
}

void on_stop_signal(int) {
    char byte = 1;
    [[maybe_unused]] auto n = ::write(g_signal_pipe[1], &byte, 1);
}

// SIGTERM and SIGINT end the event loop like "Quitter", so the page's storage is written.
void quit_on_stop_signals(QObject* parent) {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_signal_pipe) != 0) {
        return;
    }
    auto* notifier = new QSocketNotifier(g_signal_pipe[0], QSocketNotifier::Read, parent);
    QObject::connect(notifier, &QSocketNotifier::activated, parent, [] {
        char byte = 0;
        [[maybe_unused]] auto n = ::read(g_signal_pipe[0], &byte, 1);
        QApplication::exit(0);
    });
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
}

// Exact, case-sensitive; the program path counts as an argument too.
bool has_minimized_flag(const std::vector<std::string>& args) {
    for (const auto& arg : args) {
        if (arg == "--minimized") {
            return true;
        }
    }
    return false;
}

QIcon app_icon() {
    QIcon icon;
    for (int size : {16, 24, 32, 48, 64, 128, 256}) {
        icon.addFile(QStringLiteral(":/icons/icon-%1.png").arg(size), QSize(size, size));
    }
    return icon;
}

int run(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);  // before Qt takes its own options out
    if (auto missing = vz::missing_display(vz::process_display_env(), args)) {
        fail_start(*missing);
    }
    disable_sandbox_for_root();
    vz::register_app_scheme();
    g_previous_handler = qInstallMessageHandler(message_handler);
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);

    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("velmora-zivaze"));
    QApplication::setApplicationVersion(QString::fromUtf8(vz::kAppVersion));
    QApplication::setWindowIcon(app_icon());

    auto assets = vz::load_web_assets();
    if (!assets) {
        fail_start(assets.error().text());
    }
    auto script_source = vz::bridge_script();
    if (!script_source) {
        fail_start(script_source.error().text());
    }

    // Host, the shell state and the command runner are never destroyed: a command may still be
    // running when the program leaves, which does not wait for it (an agent stop waits up to 5 s).
    auto& host = *new vz::Host;
    auto& runner = *new vz::CommandRunner;
    auto& shell = *new vz::ShellState(host, runner);
    shell.clipboard = vz::clipboard_factory()();
    // The agent asks for consent with a box on this thread; the gate closes before the
    // application goes, so an agent still running then opens and closes nothing more.
    auto dialogs = std::make_shared<vz::GuiGate>(&app);
    shell.agent_options.consent_dialog = vz::qt_consent_dialog(dialogs);

    // The page's storage lives beside the settings key, in the user's private data folder. When
    // that folder cannot be made, the page keeps its storage in memory for this run.
    std::filesystem::path data = vz::user_data_dir() / vz::kSettingsFolder;
    QWebEngineProfile* profile = nullptr;
    if (auto made = vz::create_own_folder(data); made) {
        profile = new QWebEngineProfile(QStringLiteral("velmora-zivaze"));
        profile->setPersistentStoragePath(QString::fromStdString((data / "webengine").string()));
    } else {
        write_stderr("stockage de la page en mémoire pour cette fois : " + made.error().text());
        profile = new QWebEngineProfile();  // off the record
    }
    profile->setHttpCacheType(QWebEngineProfile::MemoryHttpCache);
    profile->installUrlSchemeHandler(vz::kAppScheme,
                                     new vz::AppSchemeHandler(std::move(assets).value(), profile));

    auto* window = new vz::MainWindow(host);
    auto* page = new vz::ShellPage(profile, write_stderr, window);
    page->settings()->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
    page->settings()->setAttribute(QWebEngineSettings::LocalContentCanAccessFileUrls, false);
    page->settings()->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);

    auto* bridge = new vz::Bridge(shell, window, window);
    auto* channel = new QWebChannel(page);
    channel->registerObject(QStringLiteral("shell"), bridge);
    page->setWebChannel(channel);

    QWebEngineScript script;
    script.setName(QStringLiteral("velmora"));
    script.setSourceCode(script_source.value());
    script.setInjectionPoint(QWebEngineScript::DocumentCreation);
    script.setWorldId(QWebEngineScript::MainWorld);
    script.setRunsOnSubFrames(false);
    page->scripts().insert(script);

    window->setPage(page);
    page->start(vz::app_url(QStringLiteral("/index.html")));

    auto* tray = new vz::TrayController(host, window, 500ms);
    tray->start();

    // "--minimized" keeps the window out of sight in a host mode; the page still loads and
    // starts the agent.
    bool start_hidden = has_minimized_flag(args) && vz::is_host_mode(vz::load_settings_file().mode);
    if (start_hidden) {
        window->winId();  // the window exists, only out of sight
        window->put_away();
    } else {
        window->show();
    }

    quit_on_stop_signals(&app);
    g_starting = false;
    int status = QApplication::exec();

    // The exit path: Quit to the agent, which ends a session under way with the controller told
    // (a short wait, bounded), then the window and the profile go in order, so the page's storage
    // reaches the disk.
    vz::host_quit_on_exit(host, 3s);
    dialogs->close();
    delete tray;
    delete window;
    delete profile;
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    int status = run(argc, argv);
    // A detached agent thread or a worker may still run: leave without static destructors.
    std::fflush(nullptr);
    std::_Exit(status);
}
