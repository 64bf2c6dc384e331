// The clipboard commands as the program runs them: through the dispatcher on the GUI thread, on
// QClipboard under Xvfb, against other X clients (the agent's X11 clipboard on its own connection
// and thread, and xclip).
#include <gtest/gtest.h>

#include <QClipboard>
#include <QEventLoop>
#include <QGuiApplication>
#include <QImage>
#include <QProcess>
#include <QTimer>
#include <memory>
#include <thread>

#include "dispatcher.hpp"
#include "platform/x11/backend.hpp"
#include "qt_clipboard.hpp"

namespace vz {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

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
        shell_.clipboard = std::make_unique<QtClipboard>();
    }

    // One synchronous command, answered on this thread.
    std::string call(std::string_view name, const json& args = json::object()) {
        std::string answer = "<no answer>";
        invoke_handler(shell_, name, args, [&answer](Answer a) {
            answer = a ? "value " + a.value().dump() : "error " + a.error().text();
        });
        return answer;
    }

    std::string value(const std::string& text) { return "value " + json(text).dump(); }

    // What another X client reads from the clipboard. Our clipboard answers it from this
    // thread's event loop, which runs until the read is over.
    std::optional<std::string> read_elsewhere() {
        std::optional<std::string> text;
        QEventLoop loop;
        std::thread reader([&] {
            text = other_->read_text();
            QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
        });
        loop.exec();
        reader.join();
        return text;
    }

    // Runs the change and waits until QClipboard has seen the clipboard change hands.
    bool changes_hands(const std::function<void()>& change) {
        QEventLoop loop;
        bool changed = false;
        auto connection =
            QObject::connect(QGuiApplication::clipboard(), &QClipboard::dataChanged, &loop, [&] {
                changed = true;
                loop.quit();
            });
        QTimer::singleShot(5s, &loop, &QEventLoop::quit);
        change();
        if (!changed) {
            loop.exec();
        }
        QObject::disconnect(connection);
        return changed;
    }

    // xclip offering data of one type until it loses the clipboard or the test ends.
    std::unique_ptr<QProcess> xclip_offers(const std::string& data, const char* type) {
        auto xclip = std::make_unique<QProcess>();
        xclip->start("xclip", {"-selection", "clipboard", "-quiet", "-i", "-t", type});
        EXPECT_TRUE(xclip->waitForStarted()) << "xclip";
        xclip->write(data.data(), static_cast<qint64>(data.size()));
        while (xclip->bytesToWrite() > 0 && xclip->waitForBytesWritten()) {
        }
        xclip->closeWriteChannel();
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
    std::function<std::unique_ptr<ClipboardBackend>()> factory_ = x11::clipboard_factory(2s);
    std::unique_ptr<ClipboardBackend> other_ = factory_();
};

TEST_F(ClipboardCommandsTest, WrittenTextsReachOtherClients) {
    for (const std::string& text :
         {std::string("héllo ✓\nligne 2"), text_of_size(kClipboardTextMax), std::string()}) {
        EXPECT_EQ(call("clipboard_write", {{"text", text}}), "value null");
        EXPECT_EQ(read_elsewhere(), text) << text.size();
        EXPECT_EQ(call("clipboard_read"), text.empty() ? "value null" : value(text));
    }
}

TEST_F(ClipboardCommandsTest, TooLongTextLeavesTheClipboardAlone) {
    ASSERT_EQ(call("clipboard_write", {{"text", "avant"}}), "value null");
    EXPECT_EQ(call("clipboard_write", {{"text", text_of_size(kClipboardTextMax + 1)}}),
              "error Texte trop gros pour le presse-papiers.");
    EXPECT_EQ(read_elsewhere(), "avant");
    EXPECT_EQ(call("clipboard_read"), value("avant"));
}

TEST_F(ClipboardCommandsTest, ReadsWhatOtherClientsOffer) {
    const std::string largest = text_of_size(kClipboardTextMax);
    ASSERT_TRUE(changes_hands([&] { ASSERT_TRUE(other_->write_text(largest)); }));
    EXPECT_EQ(call("clipboard_read"), value(largest));

    // One byte too long: answered as nothing, not cut. Qt asks the owner afresh on each read,
    // so xclip only has to own the clipboard, as the agent's clipboard sees it.
    auto too_long = xclip_offers(text_of_size(kClipboardTextMax + 1), "UTF8_STRING");
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (other_->read_text().value_or("").size() != kClipboardTextMax + 1) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "xclip did not take the clipboard";
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(call("clipboard_read"), "value null");
    stop(*too_long);

    // Only a picture.
    QImage picture(4, 4, QImage::Format_RGB32);
    picture.fill(Qt::red);
    ASSERT_TRUE(changes_hands([&] { QGuiApplication::clipboard()->setImage(picture); }));
    EXPECT_EQ(call("clipboard_read"), "value null");
}

}  // namespace
}  // namespace vz
