#include "agent/run.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vz {

void save_config_logged(AgentContext& ctx) {
    if (auto written = write_config(ctx.config_path, ctx.config); !written) {
        agent_log(ctx.ui, "configuration non sauvegardée : " + written.error().text());
    }
}

boost::asio::awaitable<Status> agent_run(AgentContext& ctx) {
    if (ctx.ui) {
        ctx.ui->with_status([&](AgentStatus& s) {
            s.allow_mouse = ctx.allowed.contains(Permission::ControlMouse);
            s.allow_keyboard = ctx.allowed.contains(Permission::ControlKeyboard);
        });
    }
    // This loop does not open the server link yet: it serves the command channel alone and
    // ends on Quit, or when no sender is left.
    for (;;) {
        auto [ec, command] =
            co_await ctx.commands.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
        if (ec || !command || std::holds_alternative<cmd::Quit>(*command)) {
            co_return ok();
        }
    }
}

}  // namespace vz
