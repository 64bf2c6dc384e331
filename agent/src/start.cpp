/*
 * Starts the agent on a thread of its own and gives the caller a handle to command, await or
 * abandon it. start_agent takes the lock, loads the identity, applies the options, prepares the
 * chosen interface and launches the thread, where agent_thread_main drives the run loop to its
 * end. The outcome comes back through a promise, and commands go in through a channel. The host
 * functions keep at most one handle under host.mutex and build on start_agent and stop_agent.
 */
#include "start.hpp"

#include <pthread.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <memory>

#include "agent/run.hpp"
#include "runtime.hpp"
#include "ui/local_page.hpp"

namespace vz {

namespace {

void print_line(const std::string& line) {
    // Text and newline go out in one write, and the flush makes the line appear at once even when
    // stdout is a pipe and therefore buffered.
    std::string text = line + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

// Everything the start hands to the thread "agent", moved in one piece.
struct AgentClosure {
    RunSettings run;
    std::filesystem::path config_path;
    PermissionSet allowed;
    UiRef ui;
    bool auto_accept = false;
    Config config;
    CommandReceiver commands;
    SigningKey key;
    AgentRunner runner;
    AgentTimers timers;
    int console_fd = -1;
    PlatformFunctions desktop;
};

Status agent_thread_main(AgentClosure closure) {
    pthread_setname_np(pthread_self(), "agent");
    // Held by pointer so that it can be destroyed by hand before ctx. By scope alone ctx, declared
    // later, would go first.
    auto runtime = std::make_unique<Runtime>();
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
        .pending = {},
        .pairing_deadline = std::nullopt,
    };
    // Kept in a local until the loop has ended: a coroutine made from a lambda reads its captures
    // from the lambda object itself. An empty runner, as host_start passes, selects agent_run.
    AgentRunner runner = closure.runner ? closure.runner : AgentRunner(agent_run);
    // The run loop and everything it starts share one strand: the WebSocket is read and written
    // from several coroutines, never at the same time.
    auto done = boost::asio::co_spawn(boost::asio::make_strand(runtime->io()), runner(ctx),
                                      boost::asio::use_future);
    Status result = ok();
    std::exception_ptr failure;
    // Blocks this thread until the loop ends. An exception is stored instead of let through,
    // because unwinding from here would destroy ctx before the runtime.
    try {
        result = done.get();
    } catch (...) {
        failure = std::current_exception();
    }
    // The runtime goes before the context: its remaining tasks may still refer to the context.
    runtime.reset();
    if (failure) {
        std::rethrow_exception(failure);
    }
    return result;
}

}  // namespace

AgentHandle::~AgentHandle() {
    // Destroying a std::thread that is still joinable terminates the process. A handle that was
    // joined or moved from has nothing to detach.
    if (thread.joinable()) {
        thread.detach();
    }
}

Result<AgentHandle> start_agent(const AgentOptions& options, AgentRunner runner) {
    auto config_path = agent_config_path(options.config_path);
    // Taken before the identity is loaded, so a start that cannot get the lock stops before that.
    // It stays in a local until the thread runs, and a failed start frees it on return.
    auto lock = take_agent_lock(config_path);
    if (!lock) {
        return std::move(lock).error();
    }
    auto identity = load_identity(config_path, options.name);
    if (!identity) {
        return std::move(identity).error();
    }
    Config& config = identity->config;
    print_line("Voriz Adarir — appareil « " + config.name + " » (" + config.device_id + ")");

    StartSettingsOptions settings{.server = options.server,
                                  .api_key = options.api_key,
                                  .allow = options.allow,
                                  .prompt = options.prompt,
                                  .ui_mode = static_cast<std::uint8_t>(options.ui_mode)};
    auto run = apply_start_options(config, config_path, settings);
    if (!run) {
        return std::move(run).error();
    }
    // Read from config, not from options.allow, and only after apply_start_options has been given
    // both.
    PermissionSet allowed = parse_allow(config.allow);
    std::string fingerprint = key_fingerprint(identity->key);
    print_line("Empreinte de la clé : " + fingerprint);

    auto [sender, receiver] = make_channel<AgentCommand>();
    AgentHandle handle;
    switch (options.ui_mode) {
        case UiMode::Console:
            if (!run->server.empty()) {
                print_line("Serveur : " + run->server);
            }
            break;
        case UiMode::StatusOnly:
            handle.ui = ui_shared_new(
                sender, 0,
                new_agent_status(config.device_id, config.name, fingerprint, run->server));
            break;
        case UiMode::LocalPage: {
            // The page gets its own runtime because the agent's is created later, on the agent
            // thread, and is destroyed as soon as the loop ends.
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
            print_line("Fenêtre de l'agent : " + *handle.url);
            break;
        }
    }

    std::promise<Status> promise;
    handle.result = promise.get_future().share();
    // run and config are moved out here, so whatever reads them, such as the status records above,
    // has to come earlier. The desktop functions are chosen as a whole: without a screens
    // function, default_platform() replaces them all.
    AgentClosure closure{
        .run = std::move(run).value(),
        .config_path = config_path,
        .allowed = std::move(allowed),
        .ui = handle.ui,
        .auto_accept = options.auto_accept,
        .config = std::move(config),
        .commands = std::move(receiver),
        .key = identity->key,
        .runner = std::move(runner),
        .timers = options.timers,
        .console_fd = options.console_fd,
        .desktop = options.desktop.screens ? options.desktop : default_platform(),
    };
    // Creating the thread throws when the system refuses one; that becomes an ordinary error for
    // the caller.
    try {
        handle.thread =
            std::thread([closure = std::move(closure), promise = std::move(promise)]() mutable {
                // An exception that left the thread's function would terminate the process, so it
                // is stored in the promise and reaches whoever reads handle.result.
                try {
                    promise.set_value(agent_thread_main(std::move(closure)));
                } catch (...) {
                    promise.set_exception(std::current_exception());
                }
            });
    } catch (const std::system_error& e) {
        return Error::system(e.code());
    }
    handle.commands = std::move(sender);
    handle.lock = std::move(lock).value();
    return handle;
}

Status host_start_with(Host& host, const AgentOptions& options, AgentRunner runner) {
    if (host_is_running(host)) {
        return ok();
    }
    // Runs without host.mutex, so other users of the Host are not held up by the file access of a
    // start.
    auto handle = start_agent(options, std::move(runner));
    if (!handle) {
        return std::move(handle).error();
    }
    std::lock_guard lock(host.mutex);
    // An old handle is destroyed, not assigned over: its destructor detaches the thread, whereas
    // move-assigning onto a joinable std::thread terminates the process.
    host.agent.reset();
    host.agent.emplace(std::move(handle).value());
    return ok();
}

Status host_start(Host& host, const AgentOptions& options) {
    return host_start_with(host, options, {});
}

void stop_agent(AgentHandle handle, std::chrono::steady_clock::duration limit) {
    // Quit has to be queued before the sender is dropped below.
    push_agent_command(handle.commands, cmd::Quit{});
    auto deadline = std::chrono::steady_clock::now() + limit;
    handle.commands.reset();
    handle.ui.reset();
    // Waiting on a future without shared state is undefined, hence valid() first. The result
    // becomes ready at the very end of the thread's function, so join() then returns almost at
    // once. With a limit of 5 s and a loop that needs 8 s, the join is skipped and the handle's
    // destructor detaches the thread.
    if (handle.result.valid() && handle.result.wait_until(deadline) == std::future_status::ready) {
        handle.thread.join();
    }
    // Past the limit the thread ends later on its own; the lock is freed now either way.
    handle.lock.close();
}

void host_stop(Host& host, std::chrono::steady_clock::duration limit) {
    std::optional<AgentHandle> handle;
    {
        std::lock_guard lock(host.mutex);
        // Only the swap is done under the mutex. The wait in stop_agent can last the whole limit,
        // and meanwhile host_is_running and send_agent_command answer at once that there is no
        // agent.
        handle.swap(host.agent);
    }
    if (handle) {
        stop_agent(std::move(*handle), limit);
    }
}

bool host_is_running(Host& host) {
    std::lock_guard lock(host.mutex);
    // Tells whether a handle is held, without looking at the thread behind it.
    return host.agent.has_value();
}

bool send_agent_command(Host& host, AgentCommand command) {
    std::lock_guard lock(host.mutex);
    // The mutex is held during the push, so host_stop cannot take the handle away between the test
    // and the use.
    return host.agent && push_agent_command(host.agent->commands, std::move(command));
}

void host_quit_on_exit(Host& host) {
    std::lock_guard lock(host.mutex);
    if (host.agent) {
        push_agent_command(host.agent->commands, cmd::Quit{});
        // The destructor detaches the thread instead of joining it, so this does not wait and can
        // stay under the mutex.
        host.agent.reset();
    }
}

}  // namespace vz
