/*
 * Keeps a list of running coroutines, each with its own cancellation signal, so an owner can
 * cancel them together and wait until the last has gone. A finished task posts its own removal,
 * and the removal that empties the list wakes a waiting stop. Completion handlers hold the group's
 * address, so it must outlive its tasks.
 */
#include "agent/tasks.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <cassert>

namespace vz {

namespace asio = boost::asio;

TaskGroup::TaskGroup(asio::any_io_executor executor) : executor_(std::move(executor)) {}

TaskGroup::~TaskGroup() {
    assert(tasks_.empty());
}

void TaskGroup::spawn(asio::awaitable<void> task, OnError on_error) {
    auto it = tasks_.emplace(tasks_.end());
    // A task spawned while stop waits has missed its cancel pass, so it is marked here and
    // signalled below, once co_spawn has connected the slot.
    if (stopping_) {
        it->cancelled = true;
    }
    auto slot = it->signal.slot();
    asio::co_spawn(executor_, std::move(task),
                   asio::bind_cancellation_slot(
                       slot, [this, it, on_error = std::move(on_error)](std::exception_ptr e) {
                           // Errors from a cancelled task are dropped, since cancellation itself
                           // usually surfaces as an exception.
                           if (e && on_error && !it->cancelled) {
                               on_error(e);
                           }
                           // The signal still belongs to the ending coroutine until this
                           // handler returns: it is dropped afterwards.
                           asio::post(executor_, [this, it] { ended(it); });
                       }));
    if (it->cancelled) {
        it->signal.emit(asio::cancellation_type::terminal);
    }
}

void TaskGroup::cancel() {
    for (auto& task : tasks_) {
        if (!task.cancelled) {
            task.cancelled = true;
            task.signal.emit(asio::cancellation_type::terminal);
        }
    }
}

asio::awaitable<void> TaskGroup::stop() {
    stopping_ = true;
    cancel();
    if (!tasks_.empty()) {
        auto channel = make_channel<bool>(executor_);
        all_ended_ = std::move(channel.first);
        // Not cancellable: the owner frees what the tasks borrow as soon as this returns.
        co_await channel.second.async_receive(asio::bind_cancellation_slot(
            asio::cancellation_slot(), asio::as_tuple(asio::use_awaitable)));
    }
    stopping_ = false;
}

void TaskGroup::ended(std::list<Task>::iterator task) {
    tasks_.erase(task);
    // With three tasks left, only the third removal sends; without a waiting stop, all_ended_ is
    // empty and nothing is sent.
    if (tasks_.empty() && all_ended_) {
        all_ended_->send(true);
        all_ended_.reset();
    }
}

}  // namespace vz
