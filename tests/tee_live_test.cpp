// tee watched from outside while it runs: what a file holds while the input
// waits and after a kill, and how the display's lines reach a socket and a
// pipe that other programs share.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "expected.h"
#include "harness.h"
#include "programs.h"

using expected::crlf;
using harness::Options;
using harness::read_file;
using harness::Running;
using harness::TempDir;
using harness::write_file;

namespace {

// Waits until tee has read all its input and waits for more: what it sends
// before it waits is sent by then. Then `path` must hold `want`.
void expect_file_settles_at(const Running& tee, const std::string& path, const std::string& want,
                            const std::string& what) {
    ASSERT_TRUE(harness::eventually([&] { return tee.waits_for_input(); })) << what;
    EXPECT_TRUE(harness::same_text(read_file(path), want)) << what;
}

TEST(TeeLive, AFileHoldsWhatFullBuffersSentWhileTheInputWaitsAndAfterAKill) {
    const std::string input = expected::numbered_text(60000);
    const std::string sent = expected::sent_by_full_buffers(input);
    ASSERT_GT(sent.size(), 50000u);
    struct {
        const char* what;
        std::vector<std::string> args;
        bool on_standard_output;
        std::string before;
    } cases[] = {
        {"tee F", {"F"}, false, "old content\r\n"},
        {"tee F -a", {"F", "-a"}, false, "old content\r\n"},
        {"tee >F", {}, true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (bool killed : {false, true}) {
            SCOPED_TRACE(killed ? "killed" : "ended");
            std::string what = std::string(c.what) + (killed ? ", killed" : ", ended");
            TempDir dir;
            write_file(dir / "F", c.before);
            Options o;
            o.cwd = dir.path();
            if (c.on_standard_output) o.stdout_fd = harness::open_or_die(dir / "F", O_WRONLY);
            std::string kept = c.args.size() == 2 ? c.before : "";
            {
                Running tee(o, programs::exec_tee(c.args));
                tee.feed(input);
                // Once the display shows every line, every character has been taken.
                ASSERT_TRUE(tee.await([&] { return tee.err().size() >= crlf(input).size(); }))
                    << what;
                expect_file_settles_at(tee, dir / "F", kept + sent, what + ", waiting for input");
                if (killed) tee.signal(SIGKILL);
                auto r = tee.collect();
                EXPECT_EQ(r.signal(), killed ? SIGKILL : 0) << what;
            }
            if (c.on_standard_output) ::close(o.stdout_fd);
            std::string want = kept + (killed ? sent : crlf(input));
            EXPECT_TRUE(harness::same_text(read_file(dir / "F"), want)) << what;
        }
    }
}

// The second copy fails in the middle of a line: the display is told right
// after that line's end, while the input still waits, not at a later read.
TEST(TeeLive, AFailureMidLineIsToldRightAfterTheDisplaysLineEnd) {
    // Lines of 102 bytes once written. Under a file-size limit of 4096 the
    // second send of the file, due at byte 8192 (in line 81), fails.
    std::string lines;
    for (int i = 0; i < 81; ++i) lines += std::string(100, static_cast<char>('a' + i % 26)) + "\n";
    const std::string told =
        crlf(lines + "error(tee): Cannot write to F: " + std::strerror(EFBIG) + ".\n\n");
    TempDir dir;
    Options o;
    o.cwd = dir.path();
    o.prepare = [] {
        rlimit limit{4096, 4096};
        ::setrlimit(RLIMIT_FSIZE, &limit);
    };
    Running tee(o, programs::exec_tee({"F"}));
    tee.feed(lines + "partial");
    EXPECT_TRUE(tee.await([&] { return tee.err().size() >= told.size(); }, 5));
    EXPECT_TRUE(harness::same_text(tee.err(), told));
    tee.feed(" line\n");
    auto r = tee.collect();
    EXPECT_EQ(r.exit_code(), programs::status_of(-5));
    EXPECT_TRUE(harness::same_text(r.err, told + "partial line\r\n"));
    EXPECT_EQ(read_file(dir / "F"), crlf(lines).substr(0, 4096));
}

// Where the first difference of two texts lies, for a message.
std::string first_difference(const std::vector<std::string>& got,
                             const std::vector<std::string>& want) {
    for (std::size_t i = 0; i < got.size() && i < want.size(); ++i) {
        if (got[i] != want[i]) {
            return "record " + std::to_string(i) + " of " + std::to_string(got[i].size()) +
                   " bytes begins \"" + got[i].substr(0, 20) + "\"";
        }
    }
    return got.size() == want.size() ? "" : std::to_string(got.size()) + " records";
}

// A socket keeps every write as a record, and may refuse a large one: lines
// reach it a write each, as the character functions send them.
TEST(TeeLive, ASocketDisplayGetsAWritePerLine) {
    TempDir dir;
    std::string input;
    std::vector<std::string> lines;
    for (int i = 0; i < 20000; ++i) {
        lines.push_back("line " + std::to_string(i) + "\r\n");
        input += "line " + std::to_string(i) + "\n";
    }
    write_file(dir / "input", input);
    for (bool smallest_buffer : {false, true}) {
        SCOPED_TRACE(smallest_buffer ? "the smallest buffer" : "the usual buffer");
        int sv[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
        if (smallest_buffer) {
            int none = 0;  // raised to the system's least
            ASSERT_EQ(::setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &none, sizeof none), 0);
        }
        harness::Collector display(sv[1], dir / "display");
        Options o;
        o.stdin_fd = harness::open_or_die(dir / "input", O_RDONLY);
        o.stderr_fd = sv[0];
        auto r = programs::tee({}, o);
        ::close(o.stdin_fd);
        ::close(sv[0]);
        auto records = display.records();
        EXPECT_EQ(r.exit_code(), 0) << smallest_buffer;
        EXPECT_EQ(first_difference(records, lines), "") << smallest_buffer;
        EXPECT_TRUE(harness::same_text(r.out, crlf(input))) << smallest_buffer;
    }
}

// Twelve runs share one display pipe that is read slowly, so that writers
// wait on it: a write of more than a pipe keeps whole would let another
// program's bytes into a line.
TEST(TeeLive, RunsSharingADisplayPipeNeverTearALine) {
    constexpr int kRuns = 12;
    constexpr int kLines = 1500;
    auto line = [](int run, int n) {
        return "run " + std::to_string(run) + " line " + std::to_string(n) + " " +
               std::string(static_cast<std::size_t>(n * 7919 % 300), static_cast<char>('a' + run));
    };
    TempDir dir;
    int display[2];
    ASSERT_EQ(::pipe2(display, O_CLOEXEC), 0);
    std::vector<std::unique_ptr<Running>> runs;
    for (int run = 0; run < kRuns; ++run) {
        std::string input;
        for (int n = 0; n < kLines; ++n) input += line(run, n) + "\n";
        std::string name = "in" + std::to_string(run);
        write_file(dir / name, input);
        Options o;
        o.cwd = dir.path();
        o.stdin_fd = harness::open_or_die(dir / name, O_RDONLY);
        o.stderr_fd = display[1];
        runs.push_back(std::make_unique<Running>(
            o, programs::exec_tee({"out" + std::to_string(run) + ".lst"})));
        ::close(o.stdin_fd);
    }
    ::close(display[1]);
    std::string shown;
    char buf[1024];
    for (ssize_t n; (n = ::read(display[0], buf, sizeof buf)) > 0;) {
        shown.append(buf, static_cast<std::size_t>(n));
        ::usleep(50);
    }
    ::close(display[0]);
    for (auto& run : runs) EXPECT_EQ(run->collect().exit_code(), 0);
    std::size_t count = 0, torn = 0;
    std::string first_torn;
    for (std::size_t at = 0; at < shown.size();) {
        std::size_t end = shown.find("\r\n", at);
        if (end == std::string::npos) end = shown.size();
        std::string got = shown.substr(at, end - at);
        int run = -1, n = -1;
        bool whole = std::sscanf(got.c_str(), "run %d line %d", &run, &n) == 2 && run >= 0 &&
                     run < kRuns && n >= 0 && n < kLines && got == line(run, n);
        if (!whole && torn++ == 0) first_torn = got.substr(0, 80);
        ++count;
        at = end + 2;
    }
    EXPECT_EQ(count, static_cast<std::size_t>(kRuns * kLines));
    EXPECT_EQ(torn, 0u) << "first torn line: " << first_torn;
}

}  // namespace
