// The messages waiting for a channel's handler: bounded in memory whatever the controller sends,
// a run of pointer moves shrunk to its newest while the handler is behind, and the connection's
// channels taking turns.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <memory>
#include <string>
#include <vector>

#include "network/channel_inbox.hpp"
#include "session/control.hpp"

namespace vz {
namespace {

std::string move_to(int x) {
    return R"({"t":"move","x":0.)" + std::to_string(x) + R"(,"y":0.5})";
}

// One connection's strand (a one-thread io_context that runs only when the test says so, so the
// handler is "behind" until then) and the inboxes of its channels.
class Inboxes : public ::testing::Test {
  protected:
    std::shared_ptr<ChannelInbox> make(const std::string& label) {
        auto inbox = std::make_shared<ChannelInbox>(
            label, [this](std::function<void()> turn) { boost::asio::post(io_, std::move(turn)); },
            [this](const std::string& line) { log_.push_back(line); });
        inbox->set_replaceable(&is_move_message);
        return inbox;
    }
    void handle_into(ChannelInbox& inbox, std::vector<std::string>& out) {
        inbox.set_handler([&out](ChannelMessage m) { out.push_back(std::move(m.data)); });
    }
    void run() {
        io_.restart();
        io_.run();
    }

    boost::asio::io_context io_;
    std::vector<std::string> log_;
};

TEST_F(Inboxes, RunsOfMovesShrinkToTheNewestWhileTheHandlerIsBehind) {
    const std::string down = R"({"t":"down","x":0.5,"y":0.5,"button":0})";
    const std::string up = R"({"t":"up","x":0.5,"y":0.5,"button":0})";
    const std::string ping = R"({"t":"ping","id":1})";
    const std::string long_move =
        R"({"t":"move","x":0.5,"y":0.5,"pad":")" + std::string(300, ' ') + R"("})";
    struct Case {
        const char* name;
        std::vector<ChannelMessage> sent;
        std::vector<std::string> handled;
    };
    std::vector<ChannelMessage> many;
    for (int i = 0; i < 10000; ++i) {
        many.push_back({false, move_to(i)});
    }
    const Case cases[] = {
        {"ten thousand moves", many, {move_to(9999)}},
        // A press or a release keeps its place: only moves next to each other merge.
        {"moves around a click",
         {{false, move_to(1)},
          {false, down},
          {false, move_to(2)},
          {false, move_to(3)},
          {false, up},
          {false, move_to(4)},
          {false, move_to(5)}},
         {move_to(1), down, move_to(3), up, move_to(5)}},
        {"other messages never merge", {{false, ping}, {false, ping}}, {ping, ping}},
        // Not a move as the handler would read it: kept as it is.
        {"binary and oversized moves",
         {{true, move_to(1)}, {true, move_to(2)}, {false, long_move}, {false, long_move}},
         {move_to(1), move_to(2), long_move, long_move}},
    };
    for (const auto& c : cases) {
        auto inbox = make("pointer");
        std::vector<std::string> handled;
        handle_into(*inbox, handled);
        for (const auto& m : c.sent) {
            inbox->push(m);
        }
        run();
        EXPECT_EQ(handled, c.handled) << c.name;
    }
    EXPECT_TRUE(log_.empty());
}

TEST_F(Inboxes, MovesThatTheHandlerKeepsUpWithAreAllHandled) {
    auto inbox = make("pointer");
    std::vector<std::string> handled;
    handle_into(*inbox, handled);
    for (int i = 0; i < 3; ++i) {
        inbox->push({false, move_to(i)});
        run();
    }
    EXPECT_EQ(handled, (std::vector<std::string>{move_to(0), move_to(1), move_to(2)}));
}

TEST_F(Inboxes, FloodIsCutWithOneLineAndTheNextFloodIsLoggedAgain) {
    // The flood ends with the turn that empties the inbox: a full last turn or a partial one.
    const std::string full_turns = R"({"t":"ping","id":123456789})";
    const std::string partial_turn = R"({"t":"ping","id":1})";
    for (const std::string& ping : {full_turns, partial_turn}) {
        log_.clear();
        auto inbox = make("control");
        std::vector<std::string> handled;
        handle_into(*inbox, handled);
        const std::size_t fits = ChannelInbox::kBytes / (ping.size() + ChannelInbox::kMessageCost);
        for (int flood = 1; flood <= 2; ++flood) {
            handled.clear();
            for (int i = 0; i < 10000; ++i) {
                inbox->push({false, ping});
            }
            // A move arriving into a full inbox behind other messages is cut too.
            inbox->push({false, move_to(1)});
            run();
            EXPECT_EQ(handled.size(), fits) << ping << ", flood " << flood;
            ASSERT_EQ(log_.size(), static_cast<std::size_t>(flood)) << ping;
            EXPECT_EQ(log_.back(),
                      "[webrtc] canal control : trop de messages en attente, les suivants sont "
                      "ignorés\n");
        }
        // Emptied, it takes messages again.
        inbox->push({false, ping});
        run();
        EXPECT_EQ(handled.size(), fits + 1) << ping;
    }
    EXPECT_EQ((ChannelInbox::kBytes / (full_turns.size() + ChannelInbox::kMessageCost)) %
                  ChannelInbox::kMessagesPerTurn,
              0u)
        << "the first flood should end on a full turn";
}

// Each run of dropped messages is reported once, where it was: after the messages that got in
// before it and before those that got in after it.
TEST_F(Inboxes, EachRunOfDroppedMessagesIsReportedInItsPlace) {
    auto inbox = make("control");
    std::vector<std::string> handled;
    handle_into(*inbox, handled);
    inbox->set_dropped([&handled] { handled.push_back("(perdus)"); });
    // Two big messages leave room for one small one only.
    const std::string big(ChannelInbox::kBytes / 2 - ChannelInbox::kMessageCost - 100, 'x');
    for (const char* tag : {"a", "b", "-", "-"}) {
        inbox->push({false, tag + big});
    }
    inbox->push({false, "c"});  // room for a small one after the run
    inbox->push({false, "-" + big});
    run();
    std::vector<std::string> tags;
    for (const std::string& h : handled) {
        tags.push_back(h.substr(0, h.starts_with("(") ? h.size() : 1));
    }
    EXPECT_EQ(tags, (std::vector<std::string>{"a", "b", "(perdus)", "c", "(perdus)"}));

    // Drained: nothing is dropped.
    handled.clear();
    inbox->push({false, "d"});
    run();
    EXPECT_EQ(handled, (std::vector<std::string>{"d"}));
}

TEST_F(Inboxes, MessagesWaitForTheHandlerAndNotAfterClose) {
    auto inbox = make("control");
    inbox->push({false, "avant"});
    run();
    std::vector<std::string> handled;
    handle_into(*inbox, handled);
    inbox->push({false, "après"});
    run();
    EXPECT_EQ(handled, (std::vector<std::string>{"avant", "après"}));

    inbox->push({false, "jamais"});
    inbox->close();
    inbox->push({false, "jamais non plus"});
    run();
    EXPECT_EQ(handled.size(), 2u);
}

TEST_F(Inboxes, ChannelsOfOneConnectionTakeTurns) {
    auto busy = make("control");
    auto quiet = make("pointer");
    std::vector<std::string> order;
    handle_into(*busy, order);
    handle_into(*quiet, order);
    for (int i = 0; i < 10 * ChannelInbox::kMessagesPerTurn; ++i) {
        busy->push({false, "occupé"});
    }
    quiet->push({false, "calme"});
    run();
    ASSERT_EQ(order.size(), 10u * ChannelInbox::kMessagesPerTurn + 1);
    const auto at = std::find(order.begin(), order.end(), "calme") - order.begin();
    EXPECT_EQ(at, ChannelInbox::kMessagesPerTurn) << "handled after one turn of the busy channel";
}

}  // namespace
}  // namespace vz
