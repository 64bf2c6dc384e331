// An agent's input on this display, standing alone: opens the input backend, holds down what its
// arguments name ("control", "shift", "button" for the left button, or one character; "type:"
// and a character types it, pressed and released), prints "held" and waits. SIGTERM ends it as the
// agent ends, through the backend's destructor; SIGKILL as a crash would.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <memory>
#include <string_view>

#include "platform/input.hpp"
#include "text.hpp"

int main(int argc, char** argv) {
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &term, nullptr);
    auto backend = vz::input_backend_new();
    if (!backend) {
        std::fprintf(stderr, "%s\n", backend.error().text().c_str());
        return 1;
    }
    std::unique_ptr<vz::InputBackend> input = std::move(backend).value();
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "control") {
            input->key(vz::NamedKey::control, true);
        } else if (arg == "shift") {
            input->key(vz::NamedKey::shift, true);
        } else if (arg == "button") {
            input->button(vz::kButtonLeft, true);
        } else if (arg.starts_with("type:")) {
            std::size_t at = 5;
            const char32_t c = vz::next_code_point(arg, at);
            input->key(c, true);
            input->key(c, false);
        } else {
            std::size_t at = 0;
            input->key(vz::next_code_point(arg, at), true);
        }
    }
    std::printf("held\n");
    std::fflush(stdout);
    int signal = 0;
    sigwait(&term, &signal);
    input.reset();
    return 0;
}
