// The X11 clipboard against other X clients: xclip, a silent owner made here, and a second
// clipboard connection of our own.
// GoogleTest before Xlib, which defines None and Bool as macros.
#include <gtest/gtest.h>

#include "platform/clipboard.hpp"
#include "platform/x11/backend.hpp"
#include "platform/x11/xlib_handle.hpp"
#include "x_test_support.hpp"

#include <X11/Xatom.h>

namespace vz {
namespace {

using namespace std::chrono_literals;
using test::Child;
using test::eventually;
using test::run_output;

std::optional<std::string> xclip_read(const char* target = "UTF8_STRING") {
    return run_output({"xclip", "-selection", "clipboard", "-o", "-t", target});
}

// xclip owning the clipboard with a text, until it loses it or the test ends.
std::unique_ptr<Child> xclip_own(const std::string& text, const char* target = "UTF8_STRING") {
    auto child = std::make_unique<Child>(
        std::vector<std::string>{"xclip", "-selection", "clipboard", "-quiet", "-i", "-t", target});
    child->write_stdin(text);
    child->close_stdin();
    return child;
}

// A valid UTF-8 text of exactly `bytes` bytes, with characters of 1, 2, 3 and 4 bytes.
std::string long_text(std::size_t bytes) {
    const std::string pieces[] = {"a", "é", "€", "😀", "\n"};
    std::string text;
    for (std::size_t i = 0; text.size() + 4 <= bytes; ++i) {
        text += pieces[i % 5];
    }
    text.append(bytes - text.size(), 'z');
    return text;
}

class ClipboardTest : public ::testing::Test {
  protected:
    void SetUp() override {
        VZ_SKIP_WITHOUT_DISPLAY();
        factory_ = x11::clipboard_factory(300ms);
        backend_ = factory_();
    }

    // Waits until our backend reads the expected text (another client may take a moment to
    // become the owner).
    bool reads(const std::string& expected) {
        return eventually([&] { return backend_->read_text() == expected; });
    }

    std::function<std::unique_ptr<ClipboardBackend>()> factory_;
    std::unique_ptr<ClipboardBackend> backend_;
};

TEST_F(ClipboardTest, SetHereReadThere) {
    const std::string text = "héllo ✓ wörld\nline 2";
    ASSERT_TRUE(backend_->write_text(text));
    EXPECT_EQ(xclip_read(), text);
    EXPECT_EQ(xclip_read("TEXT"), text);
    auto targets = xclip_read("TARGETS");
    ASSERT_TRUE(targets);
    EXPECT_NE(targets->find("UTF8_STRING"), std::string::npos) << *targets;
    // Reading back our own text needs no round trip to ourselves.
    EXPECT_EQ(backend_->read_text(), text);

    // STRING only when the text is Latin-1.
    ASSERT_TRUE(backend_->write_text("café"));
    EXPECT_EQ(xclip_read("STRING"), "caf\xE9");
    ASSERT_TRUE(backend_->write_text("€"));
    EXPECT_FALSE(xclip_read("STRING"));
}

TEST_F(ClipboardTest, TextOutlivesTheBackendThatWroteIt) {
    ASSERT_TRUE(backend_->write_text("encore là"));
    backend_.reset();
    EXPECT_EQ(xclip_read(), "encore là");
}

TEST_F(ClipboardTest, SetThereReadHere) {
    ASSERT_TRUE(backend_->write_text("ours first"));
    auto owner = xclip_own("from xclip ✓");
    EXPECT_TRUE(reads("from xclip ✓"));
    // Only STRING offered: read as Latin-1.
    auto latin1 = xclip_own("caf\xE9", "STRING");
    EXPECT_TRUE(reads("café"));
}

TEST_F(ClipboardTest, NoTextGivesNothing) {
    // An image only: neither UTF8_STRING nor STRING is answered.
    auto image = xclip_own("\x89PNG not really", "image/png");
    ASSERT_TRUE(eventually([] { return xclip_read("TARGETS").has_value(); }));
    EXPECT_FALSE(backend_->read_text());
    // Text that is not UTF-8 is no text either.
    auto invalid = xclip_own("bad \xC3\x28 bytes");
    ASSERT_TRUE(eventually([] { return xclip_read() == "bad \xC3\x28 bytes"; }));
    EXPECT_FALSE(backend_->read_text());
}

TEST_F(ClipboardTest, LargeTextsBothWays) {
    const std::string text = long_text(kClipboardTextMax);
    ASSERT_EQ(text.size(), kClipboardTextMax);

    // Larger than one request: goes out in INCR steps.
    ASSERT_TRUE(backend_->write_text(text));
    EXPECT_EQ(xclip_read(), text);

    // A second connection of our own as the other client: it sends INCR, we take it.
    auto other = x11::clipboard_factory(2s)();
    EXPECT_EQ(other->read_text(), text);
    ASSERT_TRUE(other->write_text(long_text(kClipboardTextMax - 1)));
    EXPECT_EQ(backend_->read_text(), long_text(kClipboardTextMax - 1));

    EXPECT_FALSE(backend_->write_text(text + "x"));
}

TEST_F(ClipboardTest, TooLongTextIsCutJustPastTheLimit) {
    auto owner = xclip_own(long_text(kClipboardTextMax + 5000));
    ASSERT_TRUE(eventually([] { return xclip_read().has_value(); }));
    auto read = backend_->read_text();
    ASSERT_TRUE(read);
    EXPECT_EQ(read->size(), kClipboardTextMax + 1);
    EXPECT_EQ(*read, long_text(kClipboardTextMax + 5000).substr(0, kClipboardTextMax + 1));
}

TEST_F(ClipboardTest, SilentOwnerTimesOut) {
    auto d = open_display();
    ASSERT_TRUE(d);
    ::Window w = XCreateSimpleWindow(d.get(), DefaultRootWindow(d.get()), 0, 0, 1, 1, 0, 0, 0);
    Atom clipboard = XInternAtom(d.get(), "CLIPBOARD", False);
    XSetSelectionOwner(d.get(), clipboard, w, CurrentTime);
    XSync(d.get(), False);
    ASSERT_EQ(XGetSelectionOwner(d.get(), clipboard), w);

    // This client never reads its events, so the request goes unanswered.
    EXPECT_FALSE(backend_->read_text());

    // Taking the clipboard back works, and so does the next read.
    ASSERT_TRUE(backend_->write_text("after"));
    EXPECT_EQ(backend_->read_text(), "after");
    XDestroyWindow(d.get(), w);
    XSync(d.get(), False);
}

}  // namespace
}  // namespace vz
