// rezoza-rizoz: the stand-alone agent. It shares its configuration folder and lock with the
// desktop program, so only one of the two runs the agent at a time.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <string_view>

#include "start.hpp"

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

int usage_error(const std::string& text) {
    std::cerr << "rezoza-rizoz : " << text << "\n\n" << kUsage;
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    vz::AgentOptions options;
    options.ui_mode = vz::UiMode::Console;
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
            options.server = v;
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

    // Signals are taken by sigtimedwait below, never by a handler in some other thread.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    auto handle = vz::start_agent(options);
    if (!handle) {
        std::cerr << handle.error().text() << "\n";
        return 1;
    }
    const timespec tick{0, 200'000'000};
    while (handle->result.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        if (sigtimedwait(&stop_signals, nullptr, &tick) > 0) {
            break;
        }
    }
    vz::stop_agent(std::move(handle).value(), std::chrono::seconds(5));
    return 0;
}
