// rendezvous-stand-in: the stand-in rendezvous server as a program, for end-to-end tests and local
// trials. Its first line on standard output is "listening on http(s)://HOST:PORT"; it then logs
// registrations, pairings, sessions and agent links on standard error, and runs until SIGINT or
// SIGTERM.
#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rendezvous/stand_in.hpp"

namespace {

constexpr const char* kUsage =
    "usage: rendezvous-stand-in [--listen HOST:PORT] [--api-key KEY]\n"
    "                           [--tls-cert FILE --tls-key FILE] [--state FILE]\n"
    "                           [--ice-servers JSON] [--consent-limit-ms N]\n";

constexpr const char* kHelp =
    "\n"
    "A local stand-in for the rendezvous server, for tests and trials on one machine. Its first\n"
    "line on standard output is \"listening on http://HOST:PORT\" (https with TLS); its log goes\n"
    "to standard error. It stops on SIGINT or SIGTERM.\n"
    "\n"
    "  --listen HOST:PORT  the address to listen on; default 127.0.0.1:0, where port 0 takes\n"
    "                      any free port (the first line tells which)\n"
    "  --api-key KEY       every request must then carry this key in the HTTP header\n"
    "                      \"x-api-key\": the controller's REST calls, the device registration\n"
    "                      and the agent's WebSocket upgrade; without it, no key is asked\n"
    "  --tls-cert FILE     a PEM certificate chain; with --tls-key, serve https and wss\n"
    "  --tls-key FILE      the PEM private key of that certificate\n"
    "  --state FILE        keep across restarts, in this JSON file: the registered devices with\n"
    "                      their names, platforms and public keys, which are paired, their\n"
    "                      pending pairing codes and the permissions each granted; sessions and\n"
    "                      agent links are not kept\n"
    "  --ice-servers JSON  the ICE servers given to agents and controllers, as a JSON list of\n"
    "                      {\"urls\": [...], \"username\": ..., \"credential\": ...}; default "
    "none\n"
    "  --consent-limit-ms N  how long a session request waits for the person at the device\n"
    "                      before it is answered 408; default 70000\n"
    "  --help              show this text\n";

// Status 2 marks a wrong command line; main returns 1 when the server cannot start.
int usage_error(std::string_view message) {
    std::cerr << "rendezvous-stand-in: " << message << "\n" << kUsage;
    return 2;
}

// One bad entry rejects the whole list, so a mistake is not silently dropped. An empty list is
// valid, as is an entry whose "urls" is empty; members with other names are ignored.
std::optional<std::vector<vz::standin::IceServer>> read_ice_servers(const std::string& text) {
    // The last argument turns exceptions off: text that is not JSON gives a discarded value, which
    // is no array either, so both mistakes end in the same test.
    const auto list = nlohmann::json::parse(text, nullptr, false);
    if (!list.is_array()) {
        return std::nullopt;
    }
    std::vector<vz::standin::IceServer> servers;
    for (const auto& entry : list) {
        auto urls = entry.is_object() ? entry.find("urls") : entry.end();
        if (!entry.is_object() || urls == entry.end() || !urls->is_array() ||
            !std::all_of(urls->begin(), urls->end(),
                         [](const auto& url) { return url.is_string(); })) {
            return std::nullopt;
        }
        vz::standin::IceServer server;
        server.urls = urls->get<std::vector<std::string>>();
        // Each name is paired with the field it fills. An absent or null member leaves the field
        // as it is, while "username": 5 rejects the list.
        for (auto [name, field] : {std::pair{"username", &server.username},
                                   std::pair{"credential", &server.credential}}) {
            if (auto it = entry.find(name); it != entry.end() && !it->is_null()) {
                if (!it->is_string()) {
                    return std::nullopt;
                }
                *field = it->get<std::string>();
            }
        }
        servers.push_back(std::move(server));
    }
    return servers;
}

}  // namespace

// Reads the options, blocks the signals, then starts the server and sleeps until a signal comes.
// Exit status is 0 after a signal or --help, 1 when the server throws and 2 for a wrong command
// line.
int main(int argc, char** argv) {
    vz::standin::Options options;
    options.listen = "127.0.0.1:0";
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::cout << kUsage << kHelp;
            return 0;
        }
        // At most one of these is set, to the place where the value goes. Both stay null for the
        // three options whose values are handled separately further down.
        std::string* text = nullptr;
        std::optional<std::filesystem::path>* file = nullptr;
        if (arg == "--listen") {
            text = &options.listen;
        } else if (arg == "--tls-cert") {
            file = &options.tls_cert;
        } else if (arg == "--tls-key") {
            file = &options.tls_key;
        } else if (arg == "--state") {
            file = &options.state_file;
        } else if (arg != "--api-key" && arg != "--ice-servers" && arg != "--consent-limit-ms") {
            // Names are checked before the value is looked for, so a mistyped last option is
            // reported as unknown and not as lacking a value.
            return usage_error(arg.starts_with("-") ? "unknown option " + std::string(arg)
                                                    : "unexpected argument " + std::string(arg));
        }
        if (i + 1 >= argc) {
            return usage_error("missing value after " + std::string(arg));
        }
        // The next argument is taken as the value even if it starts with a dash: "--api-key
        // --state" sets the key to "--state". When an option is repeated, the last value wins.
        const std::string value = argv[++i];
        if (text) {
            *text = value;
        } else if (file) {
            *file = value;
        } else if (arg == "--api-key") {
            options.api_key = value;
        } else if (arg == "--ice-servers") {
            auto servers = read_ice_servers(value);
            if (!servers) {
                return usage_error(
                    "--ice-servers needs a JSON list of objects with a \"urls\" list");
            }
            options.ice_servers = std::move(*servers);
        } else {
            // Nine digits at most keep the number to 999999999, which fits a 32-bit long, so
            // std::stol cannot overflow. Signs, spaces and an empty value are refused; 0 is
            // accepted. The unsigned char matters because std::isdigit is undefined for negative
            // values.
            const bool digits = !value.empty() && value.size() <= 9 &&
                                std::all_of(value.begin(), value.end(),
                                            [](unsigned char c) { return std::isdigit(c); });
            if (!digits) {
                return usage_error("--consent-limit-ms needs a number of milliseconds");
            }
            options.consent_limit = std::chrono::milliseconds(std::stol(value));
        }
    }
    // The whole line goes out in one fprintf call, which locks the stream, so lines logged from
    // different threads do not mix.
    options.log = [](const std::string& line) {
        std::fprintf(stderr, "[stand-in] %s\n", line.c_str());
    };

    // Blocked before the server's thread starts, so that only sigwait below receives them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // New threads inherit this mask. A signal that arrives while the server is still starting
    // stays pending, and sigwait then returns at once.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    try {
        vz::standin::Server server(options);
        // A program that reads this through a pipe learns the port from it, so the flush by
        // std::endl is needed: output to a pipe is otherwise held in a buffer. With port 0 the
        // address can be known only once the server exists.
        std::cout << "listening on " << server.url() << std::endl;
        int received = 0;
        // Which of the two signals came makes no difference. Leaving the block destroys the server
        // before the program returns 0.
        sigwait(&signals, &received);
    } catch (const std::exception& e) {
        std::cerr << "rendezvous-stand-in: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
