// rendezvous-stand-in: the stand-in rendezvous server as a program, for end-to-end tests and local
// trials. Its first line on standard output is "listening on http(s)://HOST:PORT"; it then logs
// registrations, pairings and agent links on standard error, and runs until SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>

#include "rendezvous/stand_in.hpp"

namespace {

constexpr const char* kUsage =
    "usage: rendezvous-stand-in [--listen 127.0.0.1:PORT] [--api-key KEY]\n"
    "                           [--tls-cert FILE --tls-key FILE] [--state FILE]\n";

int usage_error(std::string_view message) {
    std::cerr << "rendezvous-stand-in: " << message << "\n" << kUsage;
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    vz::standin::Options options;
    options.listen = "127.0.0.1:0";
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::cout << kUsage;
            return 0;
        }
        if (i + 1 >= argc) {
            return usage_error("missing value after " + std::string(arg));
        }
        std::string value = argv[++i];
        if (arg == "--listen") {
            options.listen = value;
        } else if (arg == "--api-key") {
            options.api_key = value;
        } else if (arg == "--tls-cert") {
            options.tls_cert = value;
        } else if (arg == "--tls-key") {
            options.tls_key = value;
        } else if (arg == "--state") {
            options.state_file = value;
        } else {
            return usage_error("unknown option " + std::string(arg));
        }
    }
    options.log = [](const std::string& line) {
        std::fprintf(stderr, "[stand-in] %s\n", line.c_str());
    };

    // Blocked before the server's thread starts, so that only sigwait below receives them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    try {
        vz::standin::Server server(options);
        std::cout << "listening on " << server.url() << std::endl;
        int received = 0;
        sigwait(&signals, &received);
    } catch (const std::exception& e) {
        std::cerr << "rendezvous-stand-in: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
