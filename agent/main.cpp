// rezoza-rizoz: the stand-alone agent. It shares its configuration folder and lock with the
// desktop program, so only one of the two runs the agent at a time.
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "agent/commands.hpp"
#include "agent/launch.hpp"
#include "text.hpp"
#include "zenity_dialog.hpp"

namespace {

constexpr const char* kUsage =
    "Utilisation : rezoza-rizoz [--config FICHIER] [--name NOM] [--server ADRESSE]\n"
    "                           [--api-key CLÉ] [--allow LISTE] [--auto-accept] [--ui "
    "console|web]\n"
    "\n"
    "  --config FICHIER   fichier de configuration de l'agent\n"
    "  --name NOM         nom de l'appareil pour cette fois\n"
    "  --server ADRESSE   adresse du serveur Korvash (retenue pour la suite)\n"
    "  --api-key CLÉ      clé de l'appareil (retenue pour la suite)\n"
    "  --allow LISTE      permissions permises : mouse, keyboard (retenues pour la suite)\n"
    "  --auto-accept      accepte chaque demande de session sans demander\n"
    "  --ui console|web   console (par défaut) ou fenêtre locale dans le navigateur\n";

// Reads one line from the terminal; without echo for secrets.
std::optional<std::string> ask(const char* question, bool secret) {
    std::cout << question << std::flush;
    termios saved{};
    bool hidden = secret && tcgetattr(STDIN_FILENO, &saved) == 0;
    if (hidden) {
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
    }
    std::string line;
    bool got = static_cast<bool>(std::getline(std::cin, line));
    if (hidden) {
        tcsetattr(STDIN_FILENO, TCSANOW, &saved);
        std::cout << "\n";
    }
    return got ? std::optional<std::string>(line) : std::nullopt;
}

// Asks the person at the console for the server and its key when none is known yet.
std::optional<std::pair<std::string, std::string>> prompt_for_server() {
    std::cout << "Aucun serveur Korvash n'est encore connu.\n";
    auto server = ask("Adresse de Korvash (par exemple 192.168.1.20:8000) : ", false);
    if (!server) {
        return std::nullopt;
    }
    auto key = ask("Clé d'API : ", true);
    if (!key) {
        return std::nullopt;
    }
    return std::pair{*server, *key};
}

int usage_error(const std::string& text) {
    vz::print_line(stderr, "rezoza-rizoz : " + text);
    std::cerr << "\n" << kUsage;
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    vz::AgentOptions options;
    options.ui_mode = vz::UiMode::Console;
    options.console_fd = STDIN_FILENO;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        if (arg == "--help" || arg == "-h") {
            std::cout << kUsage;
            return 0;
        }
        if (arg == "--auto-accept") {
            options.auto_accept = true;
            continue;
        }
        const char* v = nullptr;
        if (arg == "--config" || arg == "--name" || arg == "--server" || arg == "--api-key" ||
            arg == "--allow" || arg == "--ui") {
            v = value();
            if (!v) {
                return usage_error(std::string(arg) + " attend une valeur");
            }
        } else {
            return usage_error("option inconnue : " + std::string(arg));
        }
        if (arg == "--config") {
            options.config_path = v;
        } else if (arg == "--name") {
            options.name = v;
        } else if (arg == "--server") {
            // An address given here and refused stops the program: it never falls back to
            // another one silently.
            auto server = vz::accept_server_address(v);
            if (!server) {
                return usage_error("adresse invalide : saisis par exemple 192.168.1.20:8000");
            }
            options.server = *server;
        } else if (arg == "--api-key") {
            options.api_key = v;
        } else if (arg == "--allow") {
            options.allow = v;
        } else if (std::strcmp(v, "console") == 0) {
            options.ui_mode = vz::UiMode::Console;
        } else if (std::strcmp(v, "web") == 0) {
            options.ui_mode = vz::UiMode::LocalPage;
        } else {
            return usage_error("--ui attend console ou web");
        }
    }

    // Each request is asked in a zenity dialog when there is a display (or on the local page when
    // it is watched); without either it is refused. --auto-accept is the way without a display.
    options.consent_dialog = vz::zenity_consent_dialog();
    if (options.ui_mode == vz::UiMode::Console && isatty(STDIN_FILENO)) {
        options.prompt = prompt_for_server;
    }

    // Signals are taken by sigtimedwait below, never by a handler in some other thread. A closed
    // output loses its lines instead of ending the program.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    auto handle = vz::start_agent(options);
    if (!handle) {
        vz::print_line(stderr, handle.error().text());
        return 1;
    }
    std::shared_future<vz::Status> result = handle->result;
    const timespec tick{0, 200'000'000};
    while (result.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        if (sigtimedwait(&stop_signals, nullptr, &tick) > 0) {
            break;
        }
    }
    bool ended = vz::stop_agent(std::move(handle).value(), std::chrono::seconds(5));
    int code = 0;
    if (!ended) {
        vz::print_line(stderr, "rezoza-rizoz : l'agent ne s'est pas arrêté à temps");
        code = 1;
    } else if (!result.get()) {
        vz::print_line(stderr, "rezoza-rizoz : " + result.get().error().text());
        code = 1;
    }
    // No static destructor may run while an agent thread could still be alive.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(code);
}
