/*
 * Runs the console reader on pipes in place of a terminal and checks how machine types are
 * decided. The reader runs on its own thread and passes trimmed lines into a channel; it ends with
 * its input, at invalid UTF-8, when the receiver is gone or when its owner is destroyed. The
 * machine type is checked first from a one-line text, then from a temporary directory laid out
 * like sysfs.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "agent/console.hpp"
#include "temp_dir.hpp"

namespace vz {
namespace {

// Feeds the whole input through a pipe and returns the lines sent. Closing the write end gives the
// reader its end of input, and joining before the channel is drained means no line is still on its
// way. The read end stays open until then, so a reader that stops early cannot make the write
// fail.
std::vector<std::string> read_lines(const std::string& input) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    auto [tx, rx] = make_channel<std::string>();
    std::thread reader(
        [fd = fds[0], tx = std::move(tx)]() mutable { console_reader_thread(fd, std::move(tx)); });
    EXPECT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    ::close(fds[1]);
    reader.join();
    ::close(fds[0]);
    std::vector<std::string> lines;
    while (auto line = rx.try_receive()) {
        lines.push_back(*line);
    }
    EXPECT_TRUE(rx.senders_gone());
    return lines;
}

TEST(ConsoleReader, LinesAreTrimmedAndTheLastOneCountsWithoutNewline) {
    // The blank line is kept as an empty string. The no-break space before "oui" and the em space
    // after it are trimmed like ASCII spaces.
    EXPECT_EQ(read_lines("  stop \r\n\nQuit\n\xC2\xA0oui\xE2\x80\x83\nfin"),
              (std::vector<std::string>{"stop", "", "Quit", "oui", "fin"}));
    EXPECT_EQ(read_lines(""), std::vector<std::string>{});
    // Input that is not UTF-8 ends the console.
    EXPECT_EQ(read_lines("a\n\xFF\nb\n"), std::vector<std::string>{"a"});
}

TEST(ConsoleReader, StopsWhenTheLoopIsGone) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    auto [tx, rx] = make_channel<std::string>();
    { auto gone = std::move(rx); }
    // The receiver is already destroyed and the write end stays open, so the reader gets no end of
    // input to stop it.
    std::thread reader(
        [fd = fds[0], tx = std::move(tx)]() mutable { console_reader_thread(fd, std::move(tx)); });
    ASSERT_EQ(::write(fds[1], "x\n", 2), 2);
    reader.join();  // ends after the first line although the input stays open
    ::close(fds[1]);
    ::close(fds[0]);
}

TEST(ConsoleReader, ItsOwnerEndsItWhileItWaitsForInput) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    auto [tx, rx] = make_channel<std::string>();
    {
        ConsoleReader reader(fds[0], std::move(tx));
        ASSERT_EQ(::write(fds[1], "un\n", 3), 3);
        // Getting the line shows that the thread is running and has consumed the input, so the
        // destructor has to end a reader with nothing left to read.
        EXPECT_EQ(rx.receive_for(std::chrono::seconds(10)), "un");
    }  // joins although nobody typed anything more and the input stays open
    EXPECT_TRUE(rx.senders_gone());
    ::close(fds[1]);
    ::close(fds[0]);
}

TEST(MachineType, DecisionTable) {
    struct Case {
        const char* line;
        const char* platform;
    };
    // The number after the bar settles what the codes before it leave open: 1|2 gives a laptop and
    // 1|0 does not, yet 3|1 stays "windows". A code too large for an int decides nothing, so in
    // 99999999999|1 the 1 does.
    const Case cases[] = {
        {"9|1", "windows-laptop"}, {"3|1", "windows"},
        {"35|0", "windows-mini"},  {"2,10|0", "windows-laptop"},
        {"1|2", "windows-laptop"}, {"1|0", "windows"},
        {"|0", "windows"},         {" 3 , 9 | 1 ", "windows"},
        {"abc|x", "windows"},      {"+31|0", "windows-laptop"},
        {"-9|0", "windows"},       {"99999999999|1", "windows-laptop"},
        {"", "windows"},           {"37,33|0", "windows"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decide_machine_type(c.line), c.platform) << c.line;
    }
}

TEST(MachineType, ReadsSysfs) {
    test::TempDir sys;
    test::write_text(sys / "class/dmi/id/chassis_type", "10\n");
    EXPECT_EQ(probe_machine_type(sys.path()), "windows-laptop");
    test::write_text(sys / "class/dmi/id/chassis_type", "12\n");
    EXPECT_EQ(probe_machine_type(sys.path()), "windows");
    // The chassis type is still 12, which gave "windows" just before, so the battery alone turns
    // the answer.
    test::write_text(sys / "class/power_supply/AC/type", "Mains\n");
    test::write_text(sys / "class/power_supply/BAT0/type", "Battery\n");
    EXPECT_EQ(probe_machine_type(sys.path()), "windows-laptop");
    EXPECT_EQ(probe_machine_type(sys / "missing"), "windows");
}

}  // namespace
}  // namespace vz
