// An unbounded multi-producer, single-consumer channel.
//
// Senders never block and learn when the receiver is gone (send gives false). The receiver learns
// that every sender is gone once the queue is drained (receive gives nullopt). Receiving is either
// an Asio asynchronous operation, for the agent's coroutines, or a blocking wait with a limit, for
// plain threads. Items come out in the order in which their sends completed.
//
// An asynchronous receive completes on the executor associated with its handler (a coroutine's
// own), else on the executor given to make_channel; never inside send() and never on an executor
// that nobody runs.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

namespace vz {

template <class T>
class Sender;
template <class T>
class Receiver;

namespace detail {

template <class T>
struct ChannelState {
    using Handler =
        boost::asio::any_completion_handler<void(boost::system::error_code, std::optional<T>)>;

    explicit ChannelState(boost::asio::any_io_executor ex) : executor(std::move(ex)) {}

    std::mutex mutex;
    std::condition_variable ready;
    std::deque<T> queue;
    std::size_t senders = 0;
    bool receiver_alive = true;
    const boost::asio::any_io_executor
        executor;    // the receiver's, from make_channel (may be empty)
    Handler waiter;  // the one pending asynchronous receive, if any
    boost::asio::any_io_executor waiter_executor;  // where the waiter completes; keeps it running
    std::uint64_t waiter_id = 0;  // tells a cancellation of an earlier receive from this one

    // Called with the mutex held; hands the front item (or the end of the channel) to the pending
    // asynchronous receive. The handler runs later on its own executor, never inside send().
    void complete_waiter() {
        if (!waiter || (queue.empty() && senders > 0)) {
            return;
        }
        std::optional<T> item;
        if (!queue.empty()) {
            item.emplace(std::move(queue.front()));
            queue.pop_front();
        }
        finish({}, std::move(item));
    }

    // Called with the mutex held: takes the waiter out and posts its completion. The mutex stays
    // held until the post is over, so that Receiver::close(), which the receiver's owner calls
    // before its executor goes away, waits for a sender thread that is still posting.
    void finish(boost::system::error_code ec, std::optional<T> item) {
        Handler handler;
        handler.swap(waiter);  // Boost 1.81's move assignment of any_completion_handler recurses
        boost::asio::any_io_executor ex;
        ex.swap(waiter_executor);
        boost::asio::post(ex, [h = std::move(handler), ec, item = std::move(item)]() mutable {
            std::move(h)(ec, std::move(item));
        });
    }
};

}  // namespace detail

template <class T>
class Sender {
  public:
    Sender() = default;
    Sender(const Sender& other) : state_(other.state_) { add_ref(); }
    Sender(Sender&& other) noexcept = default;
    Sender& operator=(Sender other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~Sender() { reset(); }

    // Queues the item without blocking; false (and the item is discarded) when the receiver is
    // gone or this sender is empty.
    bool send(T item) const {
        if (!state_) {
            return false;
        }
        std::unique_lock lock(state_->mutex);
        if (!state_->receiver_alive) {
            return false;
        }
        state_->queue.push_back(std::move(item));
        state_->ready.notify_one();
        state_->complete_waiter();
        return true;
    }

    // Drops this sending end now; the last one closes the channel.
    void reset() {
        if (!state_) {
            return;
        }
        {
            std::unique_lock lock(state_->mutex);
            if (--state_->senders == 0) {
                state_->ready.notify_all();
                state_->complete_waiter();
            }
        }
        state_.reset();
    }

    explicit operator bool() const { return static_cast<bool>(state_); }

  private:
    friend class Receiver<T>;
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel(boost::asio::any_io_executor);

    explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {
        add_ref();
    }
    void add_ref() {
        if (state_) {
            std::lock_guard lock(state_->mutex);
            ++state_->senders;
        }
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
  public:
    Receiver() = default;
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
        close();
        state_ = std::move(other.state_);
        return *this;
    }
    ~Receiver() { close(); }

    // Asynchronous receive: completes with (error, item). The item is nullopt once every sender
    // is gone and the queue is empty; the error is operation_aborted when the operation was
    // cancelled through its cancellation slot (the item then stays queued) or the receiver was
    // dropped meanwhile. At most one receive may be pending. Throws std::logic_error when neither
    // the handler nor the channel has an executor.
    template <class CompletionToken>
    auto async_receive(CompletionToken&& token) {
        using Signature = void(boost::system::error_code, std::optional<T>);
        return boost::asio::async_initiate<CompletionToken, Signature>(
            [state = state_](auto handler) {
                boost::asio::any_io_executor ex =
                    boost::asio::get_associated_executor(handler, state->executor);
                if (!ex) {
                    throw std::logic_error("channel receive without an executor");
                }
                auto slot = boost::asio::get_associated_cancellation_slot(handler);
                std::unique_lock lock(state->mutex);
                typename detail::ChannelState<T>::Handler(std::move(handler)).swap(state->waiter);
                state->waiter_executor =
                    boost::asio::prefer(ex, boost::asio::execution::outstanding_work.tracked);
                std::uint64_t id = ++state->waiter_id;
                state->complete_waiter();
                if (state->waiter && slot.is_connected()) {
                    slot.assign([weak = std::weak_ptr(state), id](boost::asio::cancellation_type) {
                        auto s = weak.lock();
                        if (!s) {
                            return;
                        }
                        std::unique_lock l(s->mutex);
                        if (s->waiter && s->waiter_id == id) {
                            s->finish(boost::asio::error::operation_aborted, std::nullopt);
                        }
                    });
                }
            },
            token);
    }

    // Blocking receive for plain threads: the next item, or nullopt when the channel is closed
    // and empty or the limit passed first.
    std::optional<T> receive_for(std::chrono::steady_clock::duration limit) {
        std::unique_lock lock(state_->mutex);
        state_->ready.wait_for(lock, limit,
                               [&] { return !state_->queue.empty() || state_->senders == 0; });
        return pop_locked();
    }

    // The next item when one is queued, without waiting.
    std::optional<T> try_receive() {
        std::unique_lock lock(state_->mutex);
        return pop_locked();
    }

    // True once every sender is gone (items may still be queued).
    bool senders_gone() const {
        std::lock_guard lock(state_->mutex);
        return state_->senders == 0;
    }

  private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel(boost::asio::any_io_executor);

    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

    std::optional<T> pop_locked() {
        if (state_->queue.empty()) {
            return std::nullopt;
        }
        std::optional<T> item(std::move(state_->queue.front()));
        state_->queue.pop_front();
        return item;
    }

    // Refuses further sends, drops what is queued and ends a pending receive with
    // operation_aborted. Once it has returned no sender touches the receiver's executor again:
    // the receiver's owner closes it before that executor goes away.
    void close() {
        if (!state_) {
            return;
        }
        std::deque<T> dropped;
        {
            std::unique_lock lock(state_->mutex);
            state_->receiver_alive = false;
            dropped.swap(state_->queue);
            if (state_->waiter) {
                state_->finish(boost::asio::error::operation_aborted, std::nullopt);
            }
        }
        state_.reset();
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

// A new channel. `receiver_executor` is where asynchronous receives complete when their handler
// names no executor of its own; leave it empty only for channels that are received by plain
// threads or by coroutines.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(
    boost::asio::any_io_executor receiver_executor = {}) {
    auto state = std::make_shared<detail::ChannelState<T>>(std::move(receiver_executor));
    Receiver<T> receiver(state);
    Sender<T> sender(std::move(state));
    return {std::move(sender), std::move(receiver)};
}

}  // namespace vz
