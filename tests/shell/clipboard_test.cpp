// The clipboard commands as the program runs them: through the dispatcher, answered to the GUI
// thread's event loop, on the X11 clipboard of the shell's own connection under Xvfb, against
// other X clients (a second clipboard connection, xclip, and the test's own QClipboard).
#include <gtest/gtest.h>
#include <signal.h>

#include <QClipboard>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QImage>
#include <QProcess>
#include <QTimer>
#include <memory>
#include <thread>

#include "dispatcher.hpp"
#include "platform/x11/backend.hpp"

namespace vz {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// How long the shell's clipboard waits for an owner's answer in these tests.
constexpr auto kReadLimit = 2s;

// A UTF-8 text of exactly `bytes` bytes, mostly of characters of 2 to 4 bytes: a length counted
// in characters or in UTF-16 units would stay well under the limit.
std::string text_of_size(std::size_t bytes) {
    std::string text;
    while (text.size() + 9 <= bytes) {
        text += "é€😀";
    }
    text.append(bytes - text.size(), 'a');
    return text;
}

class ClipboardCommandsTest : public testing::Test {
  protected:
    using Pending = std::shared_ptr<std::optional<std::string>>;

    static void SetUpTestSuite() {
        if (std::getenv("DISPLAY") != nullptr) {
            static int argc = 1;
            static char name[] = "shell_clipboard_test";
            static char* argv[] = {name, nullptr};
            app_ = new QGuiApplication(argc, argv);
        }
    }
    static void TearDownTestSuite() {
        delete app_;
        app_ = nullptr;
    }

    void SetUp() override {
        if (!app_) {
            GTEST_SKIP() << "no X display (DISPLAY unset)";
        }
        shell_.clipboard = x11::clipboard_factory(kReadLimit)();
    }

    // Starts a call as the bridge does: the answer reaches this thread through its event loop.
    Pending start(std::string_view name, const json& args = json::object()) {
        auto pending = std::make_shared<std::optional<std::string>>();
        invoke_handler(shell_, name, args, [pending](Answer a) {
            std::string text = a ? "value " + a.value().dump() : "error " + a.error().text();
            QMetaObject::invokeMethod(
                app_, [pending, text] { *pending = text; }, Qt::QueuedConnection);
        });
        return pending;
    }

    // Turns the event loop until the call is answered.
    static std::string wait(const Pending& pending) {
        QTimer tick;  // wakes the loop to look at the deadline
        tick.start(50ms);
        auto deadline = Clock::now() + 20s;
        while (!*pending && Clock::now() < deadline) {
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        }
        return pending->value_or("<no answer>");
    }

    std::string call(std::string_view name, const json& args = json::object()) {
        return wait(start(name, args));
    }

    static std::string value(const std::string& text) { return "value " + json(text).dump(); }

    // xclip offering data of one type, once it owns the clipboard, until it loses it or the test
    // ends.
    std::unique_ptr<QProcess> xclip_offers(const std::string& data, const char* type) {
        auto xclip = std::make_unique<QProcess>();
        xclip->start("xclip", {"-selection", "clipboard", "-quiet", "-i", "-t", type});
        EXPECT_TRUE(xclip->waitForStarted()) << "xclip";
        xclip->write(data.data(), static_cast<qint64>(data.size()));
        while (xclip->bytesToWrite() > 0 && xclip->waitForBytesWritten()) {
        }
        xclip->closeWriteChannel();
        auto deadline = Clock::now() + 10s;
        while (other_->read_text().value_or("").size() !=
               std::min(data.size(), kClipboardTextMax + 1)) {
            if (Clock::now() > deadline) {
                ADD_FAILURE() << "xclip did not take the clipboard";
                break;
            }
            std::this_thread::sleep_for(10ms);
        }
        return xclip;
    }

    static void stop(QProcess& process) {
        process.kill();
        process.waitForFinished();
    }

    static inline QGuiApplication* app_ = nullptr;
    Host host_;
    CommandRunner runner_{1};
    ShellState shell_{host_, runner_};
    // Another client of the clipboard, on a connection of its own.
    std::function<std::unique_ptr<ClipboardBackend>()> factory_ =
        x11::clipboard_factory(kReadLimit);
    std::unique_ptr<ClipboardBackend> other_ = factory_();
};

TEST_F(ClipboardCommandsTest, WrittenTextsReachOtherClients) {
    for (const std::string& text :
         {std::string("héllo ✓\nligne 2"), text_of_size(kClipboardTextMax), std::string()}) {
        EXPECT_EQ(call("clipboard_write", {{"text", text}}), "value null");
        EXPECT_EQ(other_->read_text(), text) << text.size();
        EXPECT_EQ(call("clipboard_read"), value(text));
    }
}

TEST_F(ClipboardCommandsTest, TooLongTextLeavesTheClipboardAlone) {
    ASSERT_EQ(call("clipboard_write", {{"text", "avant"}}), "value null");
    EXPECT_EQ(call("clipboard_write", {{"text", text_of_size(kClipboardTextMax + 1)}}),
              "error Texte trop gros pour le presse-papiers.");
    EXPECT_EQ(other_->read_text(), "avant");
    EXPECT_EQ(call("clipboard_read"), value("avant"));
}

TEST_F(ClipboardCommandsTest, ReadsWhatOtherClientsOffer) {
    const std::string largest = text_of_size(kClipboardTextMax);
    ASSERT_TRUE(other_->write_text(largest));
    EXPECT_EQ(call("clipboard_read"), value(largest));

    // One byte too long, and far too long: said so, never cut.
    for (std::size_t size : {kClipboardTextMax + 1, std::size_t{300} * 1024}) {
        auto too_long = xclip_offers(text_of_size(size), "UTF8_STRING");
        EXPECT_EQ(call("clipboard_read"), R"(value {"too_long":true})") << size;
        stop(*too_long);
    }

    // Only a picture, offered by this thread's QClipboard, which answers from the event loop.
    QImage picture(4, 4, QImage::Format_RGB32);
    picture.fill(Qt::red);
    QGuiApplication::clipboard()->setImage(picture);
    ASSERT_TRUE(QGuiApplication::clipboard()->ownsClipboard());
    EXPECT_EQ(call("clipboard_read"), "value null");
}

// An owner that keeps the clipboard and never answers: the read gives up after its time limit,
// and the event loop turns meanwhile (a timer fires on time). A write given meanwhile waits for
// its turn, then takes the clipboard back.
TEST_F(ClipboardCommandsTest, AnOwnerThatNeverAnswersHoldsNothingUp) {
    auto hung = xclip_offers("pris", "UTF8_STRING");
    ASSERT_EQ(::kill(static_cast<pid_t>(hung->processId()), SIGSTOP), 0);

    const auto started = Clock::now();
    std::optional<Clock::duration> ticked;
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, [&] { ticked = Clock::now() - started; });
    timer.start(100ms);

    auto read = start("clipboard_read");
    auto write = start("clipboard_write", {{"text", "après"}});
    EXPECT_EQ(wait(read), "value null");
    const auto answered = Clock::now() - started;
    EXPECT_GE(answered, kReadLimit) << "the owner answered: the read waited for nothing";
    ASSERT_TRUE(ticked) << "the timer did not fire while the read waited";
    EXPECT_LT(*ticked, kReadLimit);

    EXPECT_EQ(wait(write), "value null");
    EXPECT_EQ(call("clipboard_read"), value("après"));
    stop(*hung);
}

}  // namespace
}  // namespace vz
