/*
 * Moves messages from the thread that pushes them to the handler, with one mutex over the queue,
 * its byte count and the flags. push decides whether a message replaces the last one, is dropped
 * or is appended, then asks post_turn for a turn. turn takes entries from the front and runs the
 * handlers with the mutex released. turn_posted_ stays true from posting until the turn ends, so
 * two turns never overlap and order is kept.
 */
#include "network/channel_inbox.hpp"

#include "text.hpp"

namespace vz {

ChannelInbox::ChannelInbox(std::string label, Post post, Log log, std::size_t budget)
    : label_(std::move(label)), post_(std::move(post)), log_(std::move(log)), budget_(budget) {}

void ChannelInbox::push(ChannelMessage message) {
    std::shared_ptr<const std::function<bool(const ChannelMessage&)>> test;
    {
        std::lock_guard lock(mutex_);
        // Copying the pointer keeps the function alive if set_replaceable installs another one
        // while this thread still runs the old one.
        test = replaceable_;
    }
    // Read outside the lock: the test parses the message.
    const bool replaces = test && (*test)(message);
    const std::size_t cost = message.data.size() + kMessageCost;
    std::lock_guard lock(mutex_);
    if (closed_) {
        return;
    }
    // A drop mark is never replaceable, so a message that follows a gap cannot slip in before it.
    if (replaces && !waiting_.empty() && waiting_.back().replaceable) {
        bytes_ = bytes_ - waiting_.back().cost + cost;
        waiting_.back() = Waiting{std::move(message), true, cost};
        return;  // the turn that takes it is on its way, or waits for the handler
    }
    // With the default budget of 262144, three messages of 65536 bytes cost 3 x 65600 = 196800; a
    // fourth would bring 262400 and is dropped. The log function runs under the mutex, so it must
    // not call back into the inbox.
    if (bytes_ + cost > budget_) {
        if (!flood_logged_) {
            flood_logged_ = true;
            log_("[webrtc] canal " + shown_text(label_, kShownBytes) +
                 " : trop de messages en attente, les suivants sont ignorés\n");
        }
        // One mark for a run of dropped messages: at most one for each message that got in.
        if (waiting_.empty() || !waiting_.back().dropped) {
            waiting_.push_back(Waiting{{}, false, 0, true});
            post_turn();
        }
        return;
    }
    bytes_ += cost;
    waiting_.push_back(Waiting{std::move(message), replaces, cost});
    post_turn();
}

void ChannelInbox::set_replaceable(std::function<bool(const ChannelMessage&)> replaceable) {
    auto shared =
        std::make_shared<const std::function<bool(const ChannelMessage&)>>(std::move(replaceable));
    std::lock_guard lock(mutex_);
    replaceable_ = std::move(shared);
}

void ChannelInbox::set_dropped(std::function<void()> dropped) {
    auto shared = std::make_shared<const std::function<void()>>(std::move(dropped));
    std::lock_guard lock(mutex_);
    dropped_ = std::move(shared);
}

void ChannelInbox::set_handler(std::function<void(ChannelMessage)> handler) {
    // Written before has_handler_ is raised under the mutex: no turn is posted earlier, so none
    // can meet a half-set handler. The call to post_turn picks up messages that came before.
    handler_ = std::move(handler);
    std::lock_guard lock(mutex_);
    has_handler_ = true;
    post_turn();
}

void ChannelInbox::close() {
    handler_ = nullptr;
    std::lock_guard lock(mutex_);
    closed_ = true;
    waiting_.clear();
    bytes_ = 0;
}

void ChannelInbox::post_turn() {
    if (turn_posted_ || !has_handler_ || closed_ || waiting_.empty()) {
        return;
    }
    turn_posted_ = true;
    // Called with the mutex held, so post_ must queue the turn and not run it in place: turn locks
    // the same mutex. The captured pointer keeps the inbox alive until then.
    post_([self = shared_from_this()] { self->turn(); });
}

void ChannelInbox::turn() {
    // Marks count toward the 16 as well. With 40 entries waiting, the turns take 16, 16 and 8, and
    // the third stops when it finds the queue empty.
    for (int i = 0; i < kMessagesPerTurn; ++i) {
        Waiting next;
        std::shared_ptr<const std::function<void()>> dropped;
        {
            std::lock_guard lock(mutex_);
            if (closed_ || waiting_.empty()) {
                turn_posted_ = false;
                return;
            }
            next = std::move(waiting_.front());
            bytes_ -= next.cost;
            waiting_.pop_front();
            if (waiting_.empty()) {
                flood_logged_ = false;  // the flood has been worked off, whatever turn took it
            }
            if (next.dropped) {
                dropped = dropped_;
            }
        }
        if (!next.dropped) {
            handler_(std::move(next.message));
        } else if (dropped && *dropped) {
            (*dropped)();
        }
    }
    std::lock_guard lock(mutex_);
    // Lowered first, since post_turn does nothing while it is true; what is left then goes behind
    // the strand's other work.
    turn_posted_ = false;
    post_turn();
}

}  // namespace vz
