/*
 * Both commands change the settings file by reading it afresh under the settings mutex, replacing
 * only their own members and writing the whole record back. save_settings puts its network test
 * before that step, while set_mode writes first and then brings the agent into line. Each answers
 * with the view of the record it wrote.
 */
#include "settings_commands.hpp"

#include "api_client.hpp"
#include "text.hpp"

namespace vz {

boost::asio::awaitable<Result<Settings>> save_settings(ShellState& shell, std::string server,
                                                       std::string key) {
    std::string chosen(trim(key));
    if (chosen.empty()) {
        chosen = load_settings_file().key;
    }
    auto client = build_api_client(server, chosen, shell.api_limit);
    if (!client) {
        co_return std::move(client).error();
    }
    ApiCall probe = api_get("/status");
    auto status = co_await api_call(client.value(), std::move(probe));
    if (!status) {
        co_return std::move(status).error();
    }
    // Taken after the last co_await: a coroutine suspended here with the mutex held could resume
    // on another thread, which must not unlock it.
    std::lock_guard lock(shell.settings_mutex);
    SettingsFile settings = load_settings_file();
    settings.server = client->base.text;
    settings.key = chosen;
    if (auto written = write_settings_file(settings); !written) {
        co_return std::move(written).error();
    }
    co_return settings_view(settings);
}

Result<Settings> set_mode(ShellState& shell, std::string_view mode) {
    if (mode != "control" && mode != "host" && mode != "both") {
        return Error("Mode inconnu.");
    }
    // Declared outside the locked block so the view can still be built from it after the agent
    // call.
    SettingsFile settings;
    {
        std::lock_guard lock(shell.settings_mutex);
        settings = load_settings_file();
        settings.mode = std::string(mode);
        if (auto written = write_settings_file(settings); !written) {
            return std::move(written).error();
        }
    }
    if (is_host_mode(mode)) {
        if (auto started = host_start(shell.host, shell.agent_options); !started) {
            return std::move(started).error();
        }
    } else {
        host_stop(shell.host, shell.agent_stop_limit);
    }
    return settings_view(settings);
}

}  // namespace vz
