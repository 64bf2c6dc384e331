// A single-frame hand-off between two stages of a frame stream: the newest frame wins.
//
// The writer puts frames; a frame its reader has not taken yet is replaced, so a slow reader
// never builds a queue. The reader is either a plain thread (wait_next) or a task on an
// executor, which polls with ready/try_take and sleeps until the notifier it installed is called.
// Closing is for good: later frames are dropped, but a frame already held is still delivered.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

namespace vz {

template <class T>
class FrameSlot {
  public:
    FrameSlot() = default;
    FrameSlot(const FrameSlot&) = delete;
    FrameSlot& operator=(const FrameSlot&) = delete;

    // Stores the frame, dropping one not taken yet, and wakes the reader. Once the slot is
    // closed the frame is dropped and nobody is woken.
    void put(T item) {
        std::optional<T> replaced;  // freed after the lock is released
        {
            std::lock_guard lock(mutex_);
            if (closed_) {
                return;
            }
            replaced = std::exchange(item_, std::move(item));
            notify_locked();
        }
        changed_.notify_all();
    }

    // The next frame, waiting for one; nothing once the slot is closed and empty.
    std::optional<T> wait_next() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return item_.has_value() || closed_; });
        return std::exchange(item_, std::nullopt);
    }

    // As wait_next, for at most `d`: nothing also when no frame came meanwhile.
    std::optional<T> wait_next_for(std::chrono::steady_clock::duration d) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, d, [&] { return item_.has_value() || closed_; });
        return std::exchange(item_, std::nullopt);
    }

    // True when try_take has something to say: a frame, or the end.
    bool ready() const {
        std::lock_guard lock(mutex_);
        return item_.has_value() || closed_;
    }

    // The frame held, without waiting; nothing when the slot is empty (closed or not).
    std::optional<T> try_take() {
        std::lock_guard lock(mutex_);
        return std::exchange(item_, std::nullopt);
    }

    // Closes the slot and wakes every waiter. Closing twice is harmless.
    void close() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
            notify_locked();
        }
        changed_.notify_all();
    }

    bool closed() const {
        std::lock_guard lock(mutex_);
        return closed_;
    }

    // Sleeps for `d`, or less when the slot closes meanwhile. True when it is closed.
    bool wait_closed_for(std::chrono::steady_clock::duration d) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, d, [&] { return closed_; });
    }

    // Called, under the slot's lock, after every put and on close: it must only hand the news
    // on (post a wake-up), never touch the slot. Installing an empty function removes it; once
    // that returned, the old notifier is not running and will not be called again.
    void set_notifier(std::function<void()> notifier) {
        std::function<void()> old;  // freed after the lock is released
        std::lock_guard lock(mutex_);
        old = std::exchange(notifier_, std::move(notifier));
    }

  private:
    void notify_locked() {
        if (notifier_) {
            notifier_();
        }
    }

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<T> item_;
    bool closed_ = false;
    std::function<void()> notifier_;
};

}  // namespace vz
