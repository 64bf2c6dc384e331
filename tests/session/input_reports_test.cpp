// What the agent reports without being asked: the cursor's position when it moved, and the text
// copied on this PC, each look on its own, then both tasks on a control channel that opens.
#include <gtest/gtest.h>
#include <algorithm>

#include <future>

#include "platform/fake/fake_platform.hpp"
#include "session/control.hpp"
#include "session/report_tasks.hpp"
#include "session/session_context.hpp"
#include "session_rig.hpp"
#include "test_support.hpp"

namespace vz {
namespace {

using namespace std::chrono_literals;

class Reports : public ::testing::Test {
  protected:
    void set_cursor(std::optional<Point> p) {
        std::lock_guard lock(rig.desktop->mutex);
        rig.desktop->cursor = p;
    }
    void set_clipboard(std::optional<std::string> text) {
        std::lock_guard lock(rig.desktop->mutex);
        rig.desktop->clipboard = std::move(text);
    }
    void aim(SessionContext& ctx, Rect r) {
        std::lock_guard lock(ctx.input->mutex);
        ctx.input->backend->set_target_rect(r);
    }

    test::SessionRig rig;
};

TEST_F(Reports, CursorIsReportedAsFractionsOnlyWhenItCrossesAStep) {
    auto ctx = rig.make({});  // no permission needed
    CursorReporter reporter;
    EXPECT_EQ(reporter.tick(*ctx), std::nullopt);  // no position to read

    // On the primary screen (1280, 0, 1920x1080), the first position is reported even unmoved.
    set_cursor(Point{2240, 540});
    EXPECT_EQ(reporter.tick(*ctx), R"({"t":"cursor","x":0.5,"y":0.5})");
    EXPECT_EQ(reporter.tick(*ctx), std::nullopt);

    // On a rectangle 20000 pixels wide a pixel is half a step: one pixel is not a move, two are,
    // and the exact fractions go out.
    aim(*ctx, Rect{0, 0, 20000, 20000});
    set_cursor(Point{0, 0});
    EXPECT_EQ(reporter.tick(*ctx), R"({"t":"cursor","x":0.0,"y":0.0})");
    set_cursor(Point{1, 1});
    EXPECT_EQ(reporter.tick(*ctx), std::nullopt);
    set_cursor(Point{2, 1});
    EXPECT_EQ(reporter.tick(*ctx), R"({"t":"cursor","x":0.0001,"y":0.00005})");

    // Outside the rectangle: its nearest edge (another monitor on the left, below).
    set_cursor(Point{-300, 25000});
    EXPECT_EQ(reporter.tick(*ctx), R"({"t":"cursor","x":0.0,"y":1.0})");
    // An empty rectangle divides by one.
    aim(*ctx, Rect{100, 100, 0, 0});
    set_cursor(Point{100, 99});
    EXPECT_EQ(reporter.tick(*ctx), R"({"t":"cursor","x":0.0,"y":0.0})");
    set_cursor(Point{101, 100});
    EXPECT_EQ(reporter.tick(*ctx), R"({"t":"cursor","x":1.0,"y":0.0})");

    auto setup = rig.setup({});
    setup.input = std::make_shared<SharedInput>();
    auto no_input = make_session_context(std::move(setup));
    EXPECT_EQ(CursorReporter().tick(*no_input), std::nullopt);
}

TEST_F(Reports, ClipboardTextIsSentOnceWhenItChanges) {
    set_clipboard("copié avant");
    auto ctx = rig.make({Permission::ControlKeyboard});
    EXPECT_EQ(clipboard_tick(*ctx), std::nullopt);  // there before the session

    set_clipboard("copié ici é\n");
    EXPECT_EQ(clipboard_tick(*ctx), R"({"t":"clip","text":"copié ici é\n"})");
    EXPECT_EQ(clipboard_tick(*ctx), std::nullopt);

    // What the controller wrote is not sent back.
    ASSERT_TRUE(handle_channel_message(*ctx, R"({"t":"clip","text":"du contrôleur"})").empty());
    EXPECT_EQ(clipboard_tick(*ctx), std::nullopt);

    // An empty text is recorded, never sent; no text at all (an image) changes nothing.
    set_clipboard("");
    EXPECT_EQ(clipboard_tick(*ctx), std::nullopt);
    EXPECT_EQ(ctx->last_clip_text, "");
    set_clipboard(std::nullopt);
    EXPECT_EQ(clipboard_tick(*ctx), std::nullopt);
    set_clipboard("");
    EXPECT_EQ(clipboard_tick(*ctx), std::nullopt);
    EXPECT_EQ(ctx->last_clip_text, "");

    // Too long: recorded, not sent and not tried again; copied again after another text, it is a
    // change again and again not sent.
    const std::string too_long(kClipboardTextMax + 1, 'x');
    set_clipboard(too_long);
    EXPECT_EQ(clipboard_tick(*ctx), std::nullopt);
    EXPECT_EQ(ctx->last_clip_text, too_long);
    set_clipboard("court");
    EXPECT_EQ(clipboard_tick(*ctx), R"({"t":"clip","text":"court"})");
    set_clipboard(too_long);
    EXPECT_EQ(clipboard_tick(*ctx), std::nullopt);
    EXPECT_EQ(ctx->last_clip_text, too_long);

    // Without control_keyboard nothing is looked at.
    auto blind = rig.make({Permission::ControlMouse, Permission::ViewScreen});
    set_clipboard("pour personne");
    EXPECT_EQ(clipboard_tick(*blind), std::nullopt);
    EXPECT_EQ(blind->last_clip_text, too_long);
}

TEST_F(Reports, ClipboardTextThatNoMessageCarriesIsLoggedAndSkipped) {
    auto ctx = rig.make({Permission::ControlKeyboard});
    const std::size_t overhead = std::string_view(R"({"t":"clip","text":""})").size();
    const std::string fits(kMaxChannelMessage - overhead, 'a');
    set_clipboard(fits);
    auto sent = clipboard_tick(*ctx);
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->size(), kMaxChannelMessage);

    // Escapes count: 32768 line breaks take 65536 bytes once written.
    struct Case {
        std::string text;
        std::size_t message_size;
    };
    const Case cases[] = {
        {fits + "b", kMaxChannelMessage + 1},
        {std::string(32768, '\n'), 65536 + overhead},
        {std::string(kClipboardTextMax, 'c'), kClipboardTextMax + overhead},
    };
    for (const Case& c : cases) {
        set_clipboard(c.text);
        testing::internal::CaptureStderr();
        EXPECT_EQ(clipboard_tick(*ctx), std::nullopt);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "[session] presse-papiers non envoyé : " + std::to_string(c.message_size) +
                      " octets, plus qu'un message n'en porte (65536)\n");
        EXPECT_EQ(ctx->last_clip_text, c.text);  // not tried again while it stays
        EXPECT_EQ(clipboard_tick(*ctx), std::nullopt);
    }
    set_clipboard("ensuite");
    EXPECT_EQ(clipboard_tick(*ctx), R"({"t":"clip","text":"ensuite"})");
}

class ReportTasks : public Reports {
  protected:
    std::shared_ptr<SessionContext> open_session(PermissionSet permissions) {
        auto setup = rig.setup(std::move(permissions));
        setup.timers.cursor_period = 1ms;
        setup.timers.clipboard_period = 1ms;
        auto ctx = make_session_context(std::move(setup));
        test::SessionRig::settle_clipboard(*ctx);
        on_data_channel(ctx, control);
        control->open();
        return ctx;
    }

    // The messages of that kind sent on the control channel so far.
    std::vector<std::string> sent(const char* kind) {
        std::vector<std::string> out;
        for (const auto& text : control->texts()) {
            if (nlohmann::json::parse(text)["t"] == kind) {
                out.push_back(text);
            }
        }
        return out;
    }

    // Moves the cursor to a pixel of the primary screen (1280, 0, 1920x1080) and waits for its
    // report.
    bool move_and_see(std::int32_t x) {
        const std::size_t before = sent("cursor").size();
        set_cursor(Point{1280 + x, 0});
        return test::eventually([&] { return sent("cursor").size() > before; });
    }

    std::shared_ptr<test::FakeDataChannel> control =
        std::make_shared<test::FakeDataChannel>("control");
};

TEST_F(ReportTasks, CursorAndClipboardFlowWhileTheChannelIsOpen) {
    set_cursor(Point{1280, 0});
    auto ctx = open_session(test::all_permissions());
    ASSERT_TRUE(test::eventually([&] { return !sent("cursor").empty(); }));
    EXPECT_EQ(control->texts().front().find(R"({"features")"), 0u) << "info comes first";
    EXPECT_EQ(sent("cursor").front(), R"({"t":"cursor","x":0.0,"y":0.0})");
    ASSERT_TRUE(move_and_see(960));
    EXPECT_EQ(sent("cursor").back(), R"({"t":"cursor","x":0.5,"y":0.0})");

    set_clipboard("copié pendant la session");
    ASSERT_TRUE(test::eventually([&] { return !sent("clip").empty(); }));
    EXPECT_EQ(sent("clip"),
              (std::vector<std::string>{R"({"t":"clip","text":"copié pendant la session"})"}));

    // Both tasks end once the channel is closed, and let go of it: then only the test and the
    // session hold it.
    control->close();
    EXPECT_TRUE(test::eventually([&] { return control.use_count() == 2; }));
}

TEST_F(ReportTasks, TasksEndWithTheSession) {
    auto ctx = open_session(test::all_permissions());
    EXPECT_TRUE(test::eventually([&] { return control.use_count() > 2; }));
    // The tasks do not keep the session alive; once it is gone they end with the channel open.
    ctx.reset();
    EXPECT_TRUE(test::eventually([&] { return control.use_count() == 1; }));
}

TEST_F(ReportTasks, WithoutKeyboardOnlyTheCursorIsReported) {
    auto ctx = open_session({Permission::ControlMouse, Permission::ViewScreen});
    set_clipboard("copié");
    // Each reported move takes at least one cursor period, as long as a clipboard period.
    for (std::int32_t x = 1; x <= 20; ++x) {
        ASSERT_TRUE(move_and_see(x));
    }
    EXPECT_TRUE(sent("clip").empty());
}

TEST_F(ReportTasks, EachTaskEndsAtItsFirstFailedSend) {
    set_cursor(Point{0, 0});
    auto ctx = open_session(test::all_permissions());
    ASSERT_TRUE(test::eventually([&] { return !sent("cursor").empty(); }));
    // The test, the session and the two tasks; a clipboard look holds it too while it runs.
    ASSERT_TRUE(test::eventually([&] { return control.use_count() == 4; }));

    // The channel still reads as open but takes nothing: the cursor task ends at its next
    // report, the clipboard watch at its next text.
    control->refuse_sends();
    set_cursor(Point{500, 500});
    EXPECT_TRUE(test::eventually([&] { return control.use_count() == 3; }));
    set_clipboard("perdu");
    EXPECT_TRUE(test::eventually([&] { return control.use_count() == 2; }));
}

TEST_F(ReportTasks, OneTaskOfEachKindFollowsTheNewestControlChannel) {
    set_cursor(Point{1280, 0});
    auto ctx = open_session(test::all_permissions());
    ASSERT_TRUE(test::eventually([&] { return !sent("cursor").empty(); }));

    // Many control channels opened at once: each gets its "info", and the two tasks move to the
    // newest, which gets a cursor report at once, without a move.
    std::vector<std::shared_ptr<test::FakeDataChannel>> more;
    for (int i = 0; i < 50; ++i) {
        more.push_back(std::make_shared<test::FakeDataChannel>("control"));
        on_data_channel(ctx, more.back());
        more.back()->open();
    }
    control = more.back();
    ASSERT_TRUE(test::eventually([&] { return !sent("cursor").empty(); }));
    set_clipboard("copié");
    EXPECT_TRUE(test::eventually([&] { return !sent("clip").empty(); }));
    // The newest may get its first cursor report before its "info": both are sent as it opens.
    for (auto& channel : more) {
        auto texts = channel->texts();
        EXPECT_TRUE(std::any_of(texts.begin(), texts.end(), [](const std::string& text) {
            return text.starts_with(R"({"features")");
        }));
    }
    // more, control, the session and the two tasks; a clipboard look holds it too while it runs.
    EXPECT_TRUE(test::eventually([&] { return control.use_count() == 5; }));

    // Once the newest closes the tasks end, even though older channels are still open.
    control->close();
    EXPECT_TRUE(test::eventually([&] { return control.use_count() == 3; }));
}

// The desktop's clipboard behind an owner that answers only once the test lets it.
class HeldClipboard final : public ClipboardBackend {
  public:
    HeldClipboard(std::shared_future<void> go, std::shared_ptr<FakeDesktop> desktop)
        : go_(std::move(go)), desktop_(std::move(desktop)) {}
    std::optional<std::string> read_text() override {
        go_.wait();
        std::lock_guard lock(desktop_->mutex);
        return desktop_->clipboard;
    }
    bool write_text(std::string_view text) override {
        go_.wait();
        std::lock_guard lock(desktop_->mutex);
        desktop_->clipboard = std::string(text);
        return true;
    }

  private:
    std::shared_future<void> go_;
    std::shared_ptr<FakeDesktop> desktop_;
};

TEST_F(ReportTasks, SlowClipboardHoldsUpNoMessage) {
    std::promise<void> go;
    struct Release {
        explicit Release(std::promise<void>& p) : go(p) {}
        ~Release() { go.set_value(); }
        std::promise<void>& go;
    };
    std::optional<Release> release;
    release.emplace(go);
    set_clipboard("avant la session");
    auto setup = rig.setup(test::all_permissions());
    setup.timers.clipboard_period = 1ms;
    setup.clipboard_factory = [held = go.get_future().share(), desktop = rig.desktop] {
        return std::unique_ptr<ClipboardBackend>(std::make_unique<HeldClipboard>(held, desktop));
    };

    // Neither the session's start nor the messages wait for the clipboard, and the clipboard
    // jobs that wait are bounded: a write beyond them is refused at once.
    auto ctx = make_session_context(std::move(setup));
    on_data_channel(ctx, control);
    control->open();
    on_control_message(*ctx, control, {false, R"({"t":"clip","text":"du contrôleur"})"});
    on_control_message(*ctx, control, {false, R"({"t":"ping","id":7})"});
    EXPECT_EQ(control->texts().back(), R"({"id":7,"t":"pong"})");
    for (int i = 0; i < 10; ++i) {
        on_control_message(*ctx, control, {false, R"({"t":"clip","text":"encore"})"});
    }
    EXPECT_EQ(control->texts().back(), R"({"reason":"presse-papiers indisponible","t":"denied"})");

    // Let go, the clipboard does the jobs in order: the text there before the session is read
    // first, so the watch sends neither it nor the controller's texts.
    release.reset();
    ASSERT_TRUE(test::eventually([&] {
        std::lock_guard lock(ctx->last_clip_mutex);
        return ctx->last_clip_text == "encore";
    }));
    set_clipboard("copié ici");
    ASSERT_TRUE(test::eventually([&] { return !sent("clip").empty(); }));
    EXPECT_EQ(sent("clip"), (std::vector<std::string>{R"({"t":"clip","text":"copié ici"})"}));
}

}  // namespace
}  // namespace vz
