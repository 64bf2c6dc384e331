#include "agent/start.hpp"

#include <malloc.h>
#include <pthread.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <memory>

#include "agent/launch.hpp"
#include "agent/run.hpp"
#include "network/webrtc.hpp"
#include "runtime.hpp"
#include "session/serial_worker.hpp"
#include "text.hpp"
#include "ui/local_page.hpp"

namespace vz {

namespace {

// Everything the start hands to the thread "agent", moved in one piece.
struct AgentClosure {
    std::unique_ptr<boost::asio::io_context> io;  // the command channel is bound to it
    RunSettings run;
    std::filesystem::path config_path;
    PermissionSet allowed;
    UiRef ui;
    bool auto_accept = false;
    ConsentDialogOpener consent_dialog;
    Config config;
    CommandReceiver commands;
    SigningKey key;
    AgentRunner runner;
    AgentTimers timers;
    int console_fd = -1;
    PlatformFunctions desktop;
    std::promise<void> loop_ended;
};

// Every session starts its own capture, JPEG and streaming threads, and each new thread may get
// an allocator arena of its own. With glibc's sliding threshold, the multi-megabyte picture
// buffers of a session's threads come from those arenas and stay resident after the session
// (about 5 MB more per session up to ~150 MB). A fixed threshold keeps them as mappings of their
// own, given back when freed.
// A clipboard call waits at most its read limit and a margin (2.5 s); a job makes one or two.
constexpr auto kClipboardJobsLimit = std::chrono::seconds(6);

void return_large_buffers() {
    constexpr int kMapFrom = 512 * 1024;
    mallopt(M_MMAP_THRESHOLD, kMapFrom);
}

Status agent_thread_main(AgentClosure closure) {
    pthread_setname_np(pthread_self(), "agent");
    return_large_buffers();
    UiRef ui = closure.ui;
    try {
        auto runtime = std::make_unique<Runtime>(std::move(closure.io));
        // The DTLS certificate is made now, beside the loop, rather than in the first session.
        boost::asio::post(runtime->blocking(), [] { webrtc_startup(); });
        // Keys that an agent killed on this display left down are let go of now, not only once
        // a first session opens the input backend.
        if (closure.desktop.release_dead_agents_input) {
            boost::asio::post(runtime->blocking(), closure.desktop.release_dead_agents_input);
        }
        AgentContext ctx{
            .server = std::move(closure.run.server),
            .api_key = std::move(closure.run.api_key),
            .config_path = std::move(closure.config_path),
            .config = std::move(closure.config),
            .signing_key = std::move(closure.key),
            .allowed = std::move(closure.allowed),
            .platform = "windows",
            .auto_accept = closure.auto_accept,
            .ui = std::move(closure.ui),
            .commands = std::move(closure.commands),
            .blocking = &runtime->blocking(),
            .timers = closure.timers,
            .desktop = std::move(closure.desktop),
            .console_fd = closure.console_fd,
            .lookup = {},
            .pending = {},
            .requests = 0,
            .consent_dialog = std::move(closure.consent_dialog),
            .asking = {},
            .session = std::nullopt,
            .input = nullptr,
            .executor = runtime->executor(),
            .peer_events = {},
            .pairing_deadline = std::nullopt,
        };
        AgentRunner runner = closure.runner ? closure.runner : AgentRunner(agent_run);
        // The run loop and everything it starts share one strand: the loop's state is touched
        // from several coroutines, never at the same time.
        auto done = boost::asio::co_spawn(boost::asio::make_strand(runtime->io()), runner(ctx),
                                          boost::asio::use_future);
        Status result = ok();
        std::exception_ptr failure;
        try {
            result = done.get();
        } catch (...) {
            failure = std::current_exception();
        }
        closure.loop_ended.set_value();
        // Other threads send on the command channel: it is closed while the runtime still runs,
        // so that none of them is left posting to it. Then the runtime goes, before the rest of
        // the context: its remaining tasks may still refer to the context.
        ctx.commands = CommandReceiver();
        // A clipboard job still running holds its session, whose channels live on the runtime:
        // it ends first (each clipboard call has a limit of its own, well under this one).
        if (!SerialWorker::wait_until_idle(kClipboardJobsLimit)) {
            std::fprintf(stderr, "[agent] un travail du presse-papiers ne s'est pas terminé\n");
        }
        runtime.reset();
        if (failure) {
            result = Error("erreur interne de l'agent : " + what_of(failure));
            set_link_error(ui, result.error().text());
        }
        return result;
    } catch (const std::exception& e) {
        // The runtime could not be built (no thread could be made): the thread ends with that.
        Error error(e.what());
        set_link_error(ui, error.text());
        return error;
    }
}

}  // namespace

AgentHandle::~AgentHandle() {
    if (thread.joinable()) {
        // A thread that has given its result is leaving: wait for it rather than leave it behind.
        if (ended()) {
            thread.join();
        } else {
            thread.detach();
        }
    }
}

bool AgentHandle::ended() const {
    return !result.valid() || result.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

Result<AgentHandle> start_agent(const AgentOptions& options, AgentRunner runner) {
    auto config_path = agent_config_path(options.config_path);
    auto lock = take_agent_lock(config_path);
    if (!lock) {
        return std::move(lock).error();
    }
    auto shared_lock = std::make_shared<LockFile>(std::move(lock).value());
    auto identity = load_identity(config_path, options.name);
    if (!identity) {
        return std::move(identity).error();
    }
    Config& config = identity->config;
    print_line(stdout,
               "Voriz Adarir — appareil « " + config.name + " » (" + config.device_id + ")");

    StartSettingsOptions settings{.server = options.server,
                                  .api_key = options.api_key,
                                  .allow = options.allow,
                                  .prompt = options.prompt,
                                  .ui_mode = static_cast<std::uint8_t>(options.ui_mode)};
    auto run = apply_start_options(config, config_path, settings);
    if (!run) {
        return std::move(run).error();
    }
    PermissionSet allowed = parse_allow(config.allow);
    std::string fingerprint = key_fingerprint(identity->key);
    print_line(stdout, "Empreinte de la clé : " + fingerprint);

    // The runtime's io_context exists before its thread, so that the command channel's receiver
    // is bound to it from the start.
    auto io = std::make_unique<boost::asio::io_context>();
    auto [sender, receiver] = make_channel<AgentCommand>(io->get_executor());
    AgentHandle handle;
    switch (options.ui_mode) {
        case UiMode::Console:
            if (!run->server.empty()) {
                print_line(stdout, "Serveur : " + run->server);
            }
            break;
        case UiMode::StatusOnly:
            handle.ui = ui_shared_new(
                sender, 0,
                new_agent_status(config.device_id, config.name, fingerprint, run->server));
            break;
        case UiMode::LocalPage: {
            handle.page = std::make_shared<Runtime>(1);
            auto ui = start_web_ui(
                handle.page->executor(),
                new_agent_status(config.device_id, config.name, fingerprint, run->server), sender);
            if (!ui) {
                return std::move(ui).error();
            }
            handle.ui = std::move(ui).value();
            handle.url = local_page_url(*handle.ui);
            // The only place the token is ever written.
            print_line(stdout, "Fenêtre de l'agent : " + *handle.url);
            break;
        }
    }

    std::promise<void> loop_ended;
    std::promise<Status> promise;
    handle.result = promise.get_future().share();
    handle.loop_ended = loop_ended.get_future().share();
    AgentClosure closure{
        .io = std::move(io),
        .run = std::move(run).value(),
        .config_path = config_path,
        .allowed = std::move(allowed),
        .ui = handle.ui,
        .auto_accept = options.auto_accept,
        .consent_dialog = options.consent_dialog,
        .config = std::move(config),
        .commands = std::move(receiver),
        .key = identity->key,
        .runner = std::move(runner),
        .timers = options.timers,
        .console_fd = options.console_fd,
        .desktop = options.desktop.screens ? options.desktop : default_platform(),
        .loop_ended = std::move(loop_ended),
    };
    try {
        handle.thread = std::thread([closure = std::move(closure), promise = std::move(promise),
                                     lock = shared_lock]() mutable {
            Status result = ok();
            try {
                result = agent_thread_main(std::move(closure));
            } catch (...) {
                result = Error("erreur interne de l'agent : " + what_of(std::current_exception()));
            }
            // The lock goes first: once the result is seen, a new start finds the lock free
            // (unless the handle still holds it).
            lock.reset();
            promise.set_value(std::move(result));
        });
    } catch (const std::system_error& e) {
        return Error::system(e.code());
    }
    handle.commands = std::move(sender);
    handle.lock = std::move(shared_lock);
    return handle;
}

Status host_start_with(Host& host, const AgentOptions& options, AgentRunner runner) {
    std::lock_guard lifecycle(host.lifecycle);
    std::optional<AgentHandle> ended;
    {
        std::lock_guard lock(host.mutex);
        if (host.agent && !host.agent->ended()) {
            return ok();
        }
        ended.swap(host.agent);  // an agent whose thread has ended lets go of its lock
    }
    ended.reset();
    auto handle = start_agent(options, std::move(runner));
    if (!handle) {
        return std::move(handle).error();
    }
    std::lock_guard lock(host.mutex);
    host.agent.emplace(std::move(handle).value());
    return ok();
}

Status host_start(Host& host, const AgentOptions& options) {
    return host_start_with(host, options, {});
}

bool stop_agent(AgentHandle handle, std::chrono::steady_clock::duration limit) {
    push_agent_command(handle.commands, cmd::Quit{});
    auto deadline = std::chrono::steady_clock::now() + limit;
    handle.commands.reset();
    handle.ui.reset();
    bool ended =
        handle.result.valid() && handle.result.wait_until(deadline) == std::future_status::ready;
    if (ended) {
        handle.thread.join();
    }
    // Past the limit the thread ends later on its own and frees the lock then.
    return ended;
}

void host_stop(Host& host, std::chrono::steady_clock::duration limit) {
    std::lock_guard lifecycle(host.lifecycle);
    std::optional<AgentHandle> handle;
    {
        std::lock_guard lock(host.mutex);
        handle.swap(host.agent);
    }
    if (handle) {
        stop_agent(std::move(*handle), limit);
    }
}

bool host_is_running(Host& host) {
    std::lock_guard lock(host.mutex);
    return host.agent && !host.agent->ended();
}

bool send_agent_command(Host& host, AgentCommand command) {
    std::lock_guard lock(host.mutex);
    return host.agent && push_agent_command(host.agent->commands, std::move(command));
}

void host_quit_on_exit(Host& host, std::chrono::steady_clock::duration limit) {
    std::optional<AgentHandle> handle;
    {
        std::lock_guard lock(host.mutex);
        handle.swap(host.agent);
    }
    if (!handle) {
        return;
    }
    push_agent_command(handle->commands, cmd::Quit{});
    // Only the run loop is waited for: a session under way is ended there, with the controller
    // told. What the thread does after it (the runtime's teardown, which waits for blocking work
    // such as a certificate still being made) the process's exit may cut short.
    if (handle->loop_ended.valid()) {
        handle->loop_ended.wait_for(limit);
    }
}

}  // namespace vz
