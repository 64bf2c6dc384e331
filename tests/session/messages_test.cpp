// The messages of "control" and "pointer": strict reading, the replies byte for byte, and the
// commands ping, stream and screen (input and clipboard: input_test.cpp).
#include <gtest/gtest.h>

#include <sstream>

#include "session/control.hpp"
#include "session/frame_sender.hpp"
#include "session/messages.hpp"
#include "session_rig.hpp"
#include "test_support.hpp"

namespace vz {
namespace {

using nlohmann::json;
using namespace std::string_view_literals;

// Renders the parsed event as one line of text, so a table row can state every field in a short
// string. Numbers go through the stream's default format: 1e2 in a payload comes out as "100", and
// -120.5 stays "-120.5".
std::string describe(const Control& c) {
    std::ostringstream out;
    std::visit(
        [&](const auto& k) {
            using K = std::decay_t<decltype(k)>;
            if constexpr (std::is_same_v<K, Control::Move>) {
                out << "move " << k.x << " " << k.y;
            } else if constexpr (std::is_same_v<K, Control::Down>) {
                // The cast makes the stream print a number; an 8-bit integer would be written as a
                // character, so button 7 would give a control byte instead of "7".
                out << "down " << k.x << " " << k.y << " " << int{k.button};
            } else if constexpr (std::is_same_v<K, Control::Up>) {
                out << "up " << k.x << " " << k.y << " " << int{k.button};
            } else if constexpr (std::is_same_v<K, Control::Wheel>) {
                out << "wheel " << k.dx << " " << k.dy;
            } else {
                // This last branch takes whatever alternative is left. One added to the variant
                // lands here and fails to compile unless it also has these three members. A bool
                // streams as 1 or 0, hence "key 1 KeyA" in the table.
                out << "key " << k.down << " " << k.code << " " << k.key;
            }
        },
        c.kind);
    return out.str();
}

// The same rendering for commands. The brackets around the clip text make an empty text visible as
// "clip []", which differs from a payload that was not read at all.
std::string describe(const Message& m) {
    // Writes "-" for an absent optional, so a field left out can be told from one sent as 0. A
    // stream command carrying only quality 40 reads "stream - 40 -".
    auto opt = [](const auto& v) { return v ? std::to_string(*v) : std::string("-"); };
    std::ostringstream out;
    std::visit(
        [&](const auto& k) {
            using K = std::decay_t<decltype(k)>;
            if constexpr (std::is_same_v<K, Message::Ping>) {
                out << "ping " << k.id;
            } else if constexpr (std::is_same_v<K, Message::Stream>) {
                out << "stream " << opt(k.fps) << " " << opt(k.quality) << " " << opt(k.width);
            } else if constexpr (std::is_same_v<K, Message::Screen>) {
                out << "screen " << k.index;
            } else {
                out << "clip [" << k.text << "]";
            }
        },
        m.kind);
    return out.str();
}

// One payload with the expected result of both parsers. The payload is a string_view so that rows
// written with the sv suffix keep their NUL bytes; built from a plain literal, the view would stop
// at the first one.
struct ParseCase {
    std::string_view payload;
    const char* control;  // nullptr: not a Control
    const char* message;  // nullptr: not a Message
};

// The rows pin limits from both sides: button 255 passes and 256 fails, id 18446744073709551615
// passes and the next integer fails, and likewise width 4294967295. For stream, null counts as
// absent, yet a known member given twice is refused even when both values are null. Coordinates
// take integers or floats, while button takes neither 1.0 nor -0.
TEST(Messages, ReadStrictly) {
    const ParseCase cases[] = {
        // Input events: "t" anywhere, unknown members ignored (also twice), integers as floats.
        {R"({"x":0.5,"t":"move","y":1})", "move 0.5 1", nullptr},
        {R"({"t":"move","x":0,"y":0,"button":9,"z":1,"z":2})", "move 0 0", nullptr},
        {R"({"t":"down","x":0.25,"y":-3,"button":7})", "down 0.25 -3 7", nullptr},
        {R"({"t":"up","x":1,"y":1,"button":255})", "up 1 1 255", nullptr},
        {R"({"t":"wheel","dx":-120.5,"dy":1e2})", "wheel -120.5 100", nullptr},
        {"{\"t\":\"key\",\"down\":true,\"code\":\"KeyA\",\"key\":\"\xC3\xA9\"}",
         "key 1 KeyA \xC3\xA9", nullptr},
        {"{\"t\":\"move\",\"x\":0,\"y\":0} \r\n\t", "move 0 0", nullptr},
        // An unknown member may hold one level of list or object, not more.
        {R"({"t":"move","x":0,"y":0,"z":[1,"a"],"w":{"a":1,"a":2}})", "move 0 0", nullptr},
        {R"({"t":"move","x":0,"y":0,"z":[[]]})", nullptr, nullptr},
        // Unreadable input events.
        {R"({"t":"down","x":0,"y":0,"button":256})", nullptr, nullptr},
        {R"({"t":"down","x":0,"y":0,"button":1.0})", nullptr, nullptr},
        {R"({"t":"down","x":0,"y":0,"button":1e0})", nullptr, nullptr},
        {R"({"t":"down","x":0,"y":0,"button":-1})", nullptr, nullptr},
        {R"({"t":"down","x":0,"y":0,"button":-0})", nullptr, nullptr},
        {R"({"t":"down","x":0,"y":0,"button":"1"})", nullptr, nullptr},
        {R"({"t":"down","x":0,"y":0})", nullptr, nullptr},
        {R"({"t":"key","down":true,"code":"KeyA"})", nullptr, nullptr},
        {R"({"t":"key","down":1,"code":"KeyA","key":"a"})", nullptr, nullptr},
        {R"({"t":"Move","x":0,"y":0})", nullptr, nullptr},
        {R"({"t":"move","x":0,"y":0,"x":1})", nullptr, nullptr},
        {R"({"t":"move","t":"move","x":0,"y":0})", nullptr, nullptr},
        {R"({"t":"move","x":"0","y":0})", nullptr, nullptr},
        {R"({"t":"move","x":0,"y":null})", nullptr, nullptr},
        {R"({"x":0,"y":0})", nullptr, nullptr},
        {R"({"t":7,"x":0,"y":0})", nullptr, nullptr},
        {R"({"t":"move","x":0,"y":0} {})", nullptr, nullptr},
        {R"({"t":"move","x":0,"y":0}x)", nullptr, nullptr},
        {R"([{"t":"move","x":0,"y":0}])", nullptr, nullptr},
        {R"("move")", nullptr, nullptr},
        {"", nullptr, nullptr},
        {"{\"t\":\"key\",\"down\":true,\"code\":\"KeyA\",\"key\":\"\xFF\"}", nullptr, nullptr},
        // A NUL byte does not end the text: what follows it is read too.
        {"{\"t\":\"move\",\"x\":0.5,\"y\":0.5}\0garbage"sv, nullptr, nullptr},
        {"{\"t\":\"key\",\"down\":true,\"code\":\"KeyA\",\"key\":\"a\"}\0"
         "{\"t\":\"key\",\"down\":false,\"code\":\"KeyA\",\"key\":\"a\"}"sv,
         nullptr, nullptr},
        {"{\"t\":\"move\",\"x\":0,\"y\":0} \0"sv, nullptr, nullptr},
        {"{\"t\":\"clip\",\"text\":\"a\0b\"}"sv, nullptr, nullptr},
        {"{\"t\":\"ping\",\"id\":1}\0"sv, nullptr, nullptr},
        // Commands.
        {R"({"t":"ping","id":18446744073709551615})", nullptr, "ping 18446744073709551615"},
        {R"({"t":"ping","id":18446744073709551616})", nullptr, nullptr},
        {R"({"t":"ping","id":-1})", nullptr, nullptr},
        {R"({"t":"ping"})", nullptr, nullptr},
        {R"({"t":"stream","fps":null,"quality":40})", nullptr, "stream - 40 -"},
        {R"({"t":"stream"})", nullptr, "stream - - -"},
        {R"({"width":4294967295,"fps":1,"t":"stream","quality":255})", nullptr,
         "stream 1 255 4294967295"},
        {R"({"t":"stream","fps":10.0})", nullptr, nullptr},
        {R"({"t":"stream","quality":300})", nullptr, nullptr},
        {R"({"t":"stream","width":4294967296})", nullptr, nullptr},
        {R"({"t":"stream","fps":null,"fps":null})", nullptr, nullptr},
        {R"({"t":"screen","index":2})", nullptr, "screen 2"},
        {R"({"t":"screen"})", nullptr, nullptr},
        {R"({"t":"clip","text":""})", nullptr, "clip []"},
        {R"({"t":"clip","text":null})", nullptr, nullptr},
        {R"({"t":"stats"})", nullptr, nullptr},
    };
    // Every payload goes through both parsers, so a row that expects a command also proves that
    // the same text is not taken as an input event, and the reverse.
    for (const ParseCase& c : cases) {
        auto control = parse_control(c.payload);
        auto message = parse_message(c.payload);
        // The optional is dereferenced only when it holds a value; a refusal becomes "(none)" on
        // both sides. The payload is appended because the loop would otherwise not tell which row
        // failed.
        EXPECT_EQ(control ? describe(*control) : "(none)", c.control ? c.control : "(none)")
            << c.payload;
        EXPECT_EQ(message ? describe(*message) : "(none)", c.message ? c.message : "(none)")
            << c.payload;
    }
}

TEST(Messages, RepliesAreCompactSortedAndKeepWholeFloatsAsFloats) {
    // at(0) throws on an empty result, so a missing reply fails the test instead of reading out of
    // range.
    EXPECT_EQ(reply_text(denied_reply(denied::kUnreadable).at(0)),
              R"({"reason":"commande illisible","t":"denied"})");
    EXPECT_EQ(reply_text(pong_reply(18446744073709551615u)),
              R"({"id":18446744073709551615,"t":"pong"})");
    // The keys are given out of order to show the sorting. The outer list becomes an object
    // because each element is a pair starting with a string; {1.0, 2} starts with a number and
    // becomes an array, where 1.0 must keep its point and 2 must not gain one.
    const json mixed = {{"t", "x"},       {"b", 15.0},    {"a", 0.1 + 0.2}, {"c", -2.5},
                        {"d", 123456.0},  {"e", 0.0},     {"f", 1e20},      {"g", 42},
                        {"h", "é\"\\\n"}, {"i", nullptr}, {"j", {1.0, 2}}};
    EXPECT_EQ(reply_text(mixed),
              "{\"a\":0.30000000000000004,\"b\":15.0,\"c\":-2.5,\"d\":123456.0,\"e\":0.0,"
              "\"f\":1e+20,\"g\":42,\"h\":\"é\\\"\\\\\\n\",\"i\":null,\"j\":[1.0,2],\"t\":\"x\"}");
}

TEST(Messages, InfoListsScreensPermissionsAndFeatures) {
    test::SessionRig rig;
    rig.desktop->screens[0].name = "Écran \"A\"";
    auto ctx = rig.make({Permission::ViewScreen, Permission::ControlMouse});
    // The primary screen (index 1) is shown.
    EXPECT_EQ(
        reply_text(build_info_message(*ctx)),
        R"({"features":["ping","stream","screens","pointer","stats"],"height":1080,)"
        R"("permissions":["control_mouse","view_screen"],"screen":1,"screens":[)"
        R"({"height":720,"index":0,"name":"Écran \"A\"","primary":false,"width":1280,"x":0,"y":0},)"
        R"({"height":1080,"index":1,"name":"droite","primary":true,"width":1920,"x":1280,"y":0}],)"
        R"("t":"info","width":1920})");

    // A screen index beyond the list: the primary display's size; clipboard with the keyboard.
    rig.desktop->display = Size{1366, 768};
    auto keyboard = rig.make({Permission::ControlKeyboard});
    // Two screens are listed, so 2 is the first index past the end. It is written straight into
    // the settings because the screen command refuses such an index. The info message still
    // reports it unchanged.
    keyboard->settings.update([](StreamSettings& s) { s.screen = 2; });
    json info = build_info_message(*keyboard);
    EXPECT_EQ(info["screen"], 2);
    EXPECT_EQ(info["width"], 1366);
    EXPECT_EQ(info["height"], 768);
    // The features name "stream" and "screens" although this session lacks ViewScreen; compared
    // with the mouse session above, only "clipboard" is new.
    EXPECT_EQ(info["features"],
              json({"ping", "stream", "screens", "clipboard", "pointer", "stats"}));

    // No input backend at all: 0 by 0.
    auto setup = rig.setup({});
    // Must be cleared before the setup is moved into the context on the next line.
    setup.input = nullptr;
    auto without_input = make_session_context(std::move(setup));
    // An index outside the list is needed here: a listed screen would supply its own size and hide
    // the missing backend.
    without_input->settings.update([](StreamSettings& s) { s.screen = 9; });
    info = build_info_message(*without_input);
    EXPECT_EQ(info["width"], 0);
    EXPECT_EQ(info["height"], 0);
}

// The test framework builds a new fixture for each test, so a screen or setting changed in one
// does not carry over to the next.
class Commands : public ::testing::Test {
  protected:
    // Joins the replies without a separator. An empty string therefore means that the command
    // produced no reply, which is how the tests recognise a silently accepted stream command.
    std::string answer(SessionContext& ctx, std::string_view payload) {
        std::string out;
        for (const auto& reply : handle_channel_message(ctx, payload)) {
            out += reply_text(reply);
        }
        return out;
    }

    test::SessionRig rig;
};

TEST_F(Commands, PingIsAnsweredWithoutPermissionsAndTurnsStatsOn) {
    auto ctx = rig.make({});
    // Checked first, so that the true value afterwards can only come from the ping.
    EXPECT_FALSE(ctx->stats_enabled.load());
    EXPECT_EQ(answer(*ctx, R"({"t":"ping","id":5})"), R"({"id":5,"t":"pong"})");
    EXPECT_TRUE(ctx->stats_enabled.load());
}

// Each command changes only the members it carries, and out-of-range values are pulled to the
// nearest limit rather than refused: fps 2 to 30, quality 20 to 90, width 640 to 3840.
TEST_F(Commands, StreamClampsWhatItIsGivenAndKeepsTheRest) {
    auto ctx = rig.make({Permission::ViewScreen});
    const std::size_t screen = ctx->settings.snapshot().screen;
    EXPECT_EQ(answer(*ctx, R"({"t":"stream","fps":1,"quality":95,"width":100})"), "");
    // The order is screen, fps, width, quality, unlike the payload, which puts quality before
    // width. The extra parentheses keep the macro from splitting its arguments at the commas
    // inside the braces.
    EXPECT_EQ(ctx->settings.snapshot(), (StreamSettings{screen, 2, 640, 90}));
    EXPECT_EQ(answer(*ctx, R"({"t":"stream","fps":60})"), "");
    EXPECT_EQ(ctx->settings.snapshot(), (StreamSettings{screen, 30, 640, 90}));
    EXPECT_EQ(answer(*ctx, R"({"t":"stream","quality":0,"width":5000})"), "");
    // Quality 0 is a given value, not an absent one, so it is raised to 20; fps keeps the 30 of
    // the previous command.
    EXPECT_EQ(ctx->settings.snapshot(), (StreamSettings{screen, 30, 3840, 20}));
}

// Both commands carry acceptable values, fps 20 and the existing screen 0, so the missing
// permission is the only ground for refusal.
TEST_F(Commands, StreamAndScreenNeedViewScreenButTurnStatsOnAnyway) {
    auto ctx = rig.make({Permission::ControlMouse});
    const StreamSettings before = ctx->settings.snapshot();
    const std::string refused = R"({"reason":"permission refusée","t":"denied"})";
    EXPECT_EQ(answer(*ctx, R"({"t":"stream","fps":20})"), refused);
    EXPECT_TRUE(ctx->stats_enabled.load());
    EXPECT_EQ(answer(*ctx, R"({"t":"screen","index":0})"), refused);
    EXPECT_EQ(ctx->settings.snapshot(), before);
}

TEST_F(Commands, ScreenMovesTheStreamAndTheInputAndAnswersInfo) {
    auto ctx = rig.make({Permission::ViewScreen});
    // Reads the backend under the input mutex and releases it on return, so the lock is not held
    // while the next command is handled.
    auto target = [&] {
        std::lock_guard lock(ctx->input->mutex);
        return ctx->input->backend->target_rect();
    };
    EXPECT_EQ(target(), (Rect{1280, 0, 1920, 1080}));  // aimed at the primary screen from the start

    // With the permission granted, an index past the two screens gets a different reason from a
    // missing permission, and the next check shows that the stream stays where it was.
    EXPECT_EQ(answer(*ctx, R"({"t":"screen","index":2})"),
              R"({"reason":"écran inconnu","t":"denied"})");
    EXPECT_EQ(ctx->settings.snapshot().screen, 1u);

    auto replies = handle_channel_message(*ctx, R"({"t":"screen","index":0})");
    // ASSERT stops the test here, since the lines below index the first reply.
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0]["t"], "info");
    EXPECT_EQ(replies[0]["screen"], 0);
    EXPECT_EQ(replies[0]["width"], 1280);
    EXPECT_EQ(ctx->settings.snapshot().screen, 0u);
    // The input target has to follow the stream, or pointer positions would land on a screen other
    // than the one shown.
    EXPECT_EQ(target(), (Rect{0, 0, 1280, 720}));
}

TEST_F(Commands, ControlChannelSendsRepliesLogsRefusalsAndDropsOversizedMessages) {
    auto ctx = rig.make({});
    auto control = std::make_shared<test::FakeDataChannel>("control");
    control->open();
    testing::internal::CaptureStderr();
    on_control_message(*ctx, control, ChannelMessage{true, R"({"t":"ping","id":1})"});
    // Exactly at the limit of 65536 bytes: it passes the size check, reaches the parser and is
    // refused as unreadable, with a log line and a denied reply.
    on_control_message(*ctx, control, ChannelMessage{false, std::string(kMaxIncomingMessage, ' ')});
    // One byte more is dropped before parsing: it is logged with its size, 65537, but gets no
    // denied reply.
    on_control_message(*ctx, control,
                       ChannelMessage{false, std::string(kMaxIncomingMessage + 1, '{')});
    on_pointer_message(*ctx, ChannelMessage{false, std::string(kMaxIncomingMessage + 1, '{')});
    // A command on the pointer channel leaves no trace: no log line and no pong for id 2 among the
    // texts below.
    on_pointer_message(*ctx, ChannelMessage{false, R"({"t":"ping","id":2})"});
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[session] commande refusée : \"commande illisible\"\n"
              "[session] message trop gros ignoré : 65537 octets\n"
              "[session] message trop gros ignoré : 65537 octets\n");
    EXPECT_EQ(control->texts(), (std::vector<std::string>{
                                    R"({"id":1,"t":"pong"})",
                                    R"({"reason":"commande illisible","t":"denied"})",
                                }));
}

// Traced over 2050 ms: 19 frames / 2.05 s = 9.27, shown as 9.3; 950000 bytes * 8 / 2050 ms =
// 3707.3, shown as 3707 kbps. Capture averages 300000 us / 20 = 15.0 ms and encoding 285000 us /
// 19 = 15.0 ms, each divided by its own count.
TEST(StatsMessage, WorkedExampleByteForByte) {
    StreamCounts c;
    c.frames_sent = 19;
    c.bytes_sent = 950000;
    c.captures = 20;
    c.capture_us = 300000;
    c.encodes = 19;
    c.encode_us = 285000;
    c.dropped = 1;
    EXPECT_EQ(reply_text(stats_message(stream_report(c, 2050))),
              R"({"capture_ms":15.0,"dropped":1,"encode_ms":15.0,"fps":9.3,"idle":false,)"
              R"("kbps":3707,"t":"stats"})");
}

}  // namespace
}  // namespace vz
