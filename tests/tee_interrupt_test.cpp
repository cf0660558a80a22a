// An interrupted tee keeps what it showed: everything read reaches both
// copies, the terminal comes back, and the run still ends by the signal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <quillmarsh/textio.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <csignal>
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

const int kInterrupts[] = {SIGINT, SIGTERM, SIGHUP};

// `tee F` in `dir`, reading dir/input, with its display on a pipe whose read
// end is left to the test in `display`.
std::unique_ptr<Running> start_with_display_pipe(const TempDir& dir, int& display) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return nullptr;
    Options o;
    o.cwd = dir.path();
    o.stdin_fd = harness::open_or_die(dir / "input", O_RDONLY);
    o.stderr_fd = ends[1];
    auto tee = std::make_unique<Running>(o, programs::exec_tee({"F"}));
    ::close(o.stdin_fd);
    ::close(ends[1]);
    display = ends[0];
    return tee;
}

// Whether a run has borrowed the terminal for its Ctrl-Z key.
bool borrowed(const harness::Terminal& terminal) {
    termios t;
    return ::tcgetattr(terminal.slave(), &t) == 0 && t.c_cc[VSUSP] == _POSIX_VDISABLE;
}

// The keys that a run borrows are the user's again.
void expect_given_back(const harness::Terminal& terminal, const termios& before) {
    termios after;
    ASSERT_EQ(::tcgetattr(terminal.slave(), &after), 0);
    EXPECT_EQ(after.c_cc[VSUSP], before.c_cc[VSUSP]);
    EXPECT_EQ(after.c_cc[VEOL], before.c_cc[VEOL]);
    EXPECT_EQ(after.c_cc[VEOL2], before.c_cc[VEOL2]);
}

// Whether the process sleeps writing to a full pipe.
bool stuck_writing(pid_t pid) {
    return harness::asleep_in(pid).find("pipe_write") != std::string::npos;
}

// A producer writes and pauses, with the last line not yet ended; then the
// signal. Both copies hold every character read, the partial line too.
TEST(TeeInterrupt, EveryCharacterReadReachesBothCopiesAndTheRunEndsByTheSignal) {
    const std::string input = expected::numbered_text(10000) + "partial";
    struct {
        const char* what;
        std::vector<std::string> args;
        std::string before, after;  // of F
    } cases[] = {
        {"tee F", {"F"}, "old\r\n", crlf(input)},
        {"tee F -a", {"F", "-a"}, "old\r\n", "old\r\n" + crlf(input)},
        {"tee to a pipe", {}, "old\r\n", "old\r\n"},
    };
    for (int sig : kInterrupts) {
        SCOPED_TRACE(::sigabbrev_np(sig));
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            std::string what = std::string(c.what) + ", " + ::sigabbrev_np(sig);
            TempDir dir;
            write_file(dir / "F", c.before);
            Options o;
            o.cwd = dir.path();
            Running tee(o, programs::exec_tee(c.args));
            tee.feed(input);
            std::string lines = crlf(input.substr(0, input.rfind('\n') + 1));
            ASSERT_TRUE(tee.await([&] { return tee.err().size() >= lines.size(); })) << what;
            // The partial line is read too, though not shown.
            ASSERT_TRUE(harness::eventually([&] { return tee.waits_for_input(); })) << what;
            tee.signal(sig);
            ASSERT_TRUE(tee.ended_within(30)) << what << ": the run waits for more input";
            auto r = tee.collect();
            EXPECT_EQ(r.signal(), sig) << what;
            EXPECT_TRUE(harness::same_text(r.err, crlf(input))) << what;
            EXPECT_EQ(r.out, c.args.empty() ? crlf(input) : "") << what;
            EXPECT_TRUE(harness::same_text(read_file(dir / "F"), c.after)) << what;
        }
    }
}

// The interrupt lands just before tee waits for more input: after the note
// was looked at, or after a read found nothing ready. The wait must end at
// once, not when more input comes, on either read path.
TEST(TeeInterrupt, AnInterruptJustBeforeTheWaitForInputEndsItAtOnce) {
    struct {
        const char* what;
        const char* moment;
        bool non_blocking;
    } cases[] = {
        {"a blocking pipe", "before-wait", false},
        {"a non-blocking pipe", "before-wait", true},
        {"after a read found nothing ready", "nothing-ready", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        Options o;
        o.cwd = dir.path();
        programs::at_unlucky_moment(o, c.moment, SIGTERM);
        if (c.non_blocking) {
            auto unlucky = o.prepare;
            o.prepare = [unlucky] {
                unlucky();
                ::fcntl(0, F_SETFL, O_NONBLOCK);
            };
        }
        Running tee(o, programs::exec_tee({"F"}));
        tee.feed("line\n");  // and no more: the input stays open
        ASSERT_TRUE(tee.ended_within(30)) << "the run waits for more input";
        auto r = tee.collect();
        EXPECT_EQ(r.signal(), SIGTERM);
        EXPECT_EQ(r.err, "line\r\n");
        EXPECT_EQ(read_file(dir / "F"), "line\r\n");
    }
}

// An interrupt while the first 64 KiB block of a file is copied ends the
// input after it. A Ctrl-Z that ends that block was read: it is data where
// the file goes on, and ends the text only as the file's last byte.
TEST(TeeInterrupt, ACtrlZThatEndsTheLastBlockReadIsKeptWhereTheFileGoesOn) {
    const std::string block(65535, 'a');
    struct {
        const char* what;
        std::string input, copied;
    } cases[] = {
        {"the file goes on", block + "\x1a" + "more\n", block + "\x1a"},
        {"the file ends there", block + "\x1a", block},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        write_file(dir / "input", c.input);
        Options o;
        o.cwd = dir.path();
        o.stdin_fd = harness::open_or_die(dir / "input", O_RDONLY);
        programs::at_unlucky_moment(o, "after-read", SIGTERM);
        auto r = programs::tee({"F"}, o);
        ::close(o.stdin_fd);
        EXPECT_EQ(r.signal(), SIGTERM);
        EXPECT_TRUE(harness::same_text(r.err, c.copied));
        EXPECT_TRUE(harness::same_text(read_file(dir / "F"), c.copied));
    }
}

TEST(TeeInterrupt, ACtrlCTypedAtTheTerminalGivesItBackWithEverythingShownInTheFile) {
    harness::Terminal terminal(false);
    termios before;
    ASSERT_EQ(::tcgetattr(terminal.slave(), &before), 0);
    TempDir dir;
    Options o = terminal.controlling();
    o.cwd = dir.path();
    Running tee(o, programs::exec_tee({"F"}));
    ASSERT_TRUE(harness::eventually([&] { return borrowed(terminal); }));
    ASSERT_EQ(::write(terminal.master(), "typed line\n", 11), 11);
    ASSERT_TRUE(tee.await([&] { return tee.err() == "typed line\r\n"; }));
    // Typed while tee waits for the next line, in the wait itself.
    ASSERT_TRUE(tee.await([&] { return tee.waits_for_input(); }));
    ASSERT_EQ(::write(terminal.master(), "\x03", 1), 1);  // Ctrl-C
    ASSERT_TRUE(tee.ended_within(30)) << "the run waits for more input";
    auto r = tee.collect();
    EXPECT_EQ(r.signal(), SIGINT);
    EXPECT_EQ(read_file(dir / "F"), "typed line\r\n");
    expect_given_back(terminal, before);
}

// Nobody reads the display: the run waits to write it. The first Ctrl-C
// would have it finish, which it cannot; the second ends it at once.
TEST(TeeInterrupt, ASecondInterruptEndsARunStuckOnAFullDisplay) {
    TempDir dir;
    write_file(dir / "input", expected::numbered_text(1 << 20));
    int display = -1;
    auto tee = start_with_display_pipe(dir, display);
    ASSERT_TRUE(tee);
    ASSERT_TRUE(harness::eventually([&] { return stuck_writing(tee->pid()); }));
    long before = harness::wakeups(tee->pid());
    tee->signal(SIGINT);
    // Woken by the first, it goes back to the write it cannot finish.
    ASSERT_TRUE(harness::eventually([&] {
        return harness::wakeups(tee->pid()) > before && stuck_writing(tee->pid());
    })) << "the run ended though it could not finish";
    tee->signal(SIGINT);
    EXPECT_TRUE(tee->ended_within(30));
    ::close(display);
    EXPECT_EQ(tee->collect().signal(), SIGINT);
}

// The same from the terminal: the second interrupt gives the terminal back
// before it ends the run.
TEST(TeeInterrupt, ASecondInterruptGivesTheTerminalBack) {
    harness::Terminal terminal(false);
    termios before;
    ASSERT_EQ(::tcgetattr(terminal.slave(), &before), 0);
    TempDir dir;
    int display[2];
    ASSERT_EQ(::pipe2(display, O_CLOEXEC), 0);
    ASSERT_GT(::fcntl(display[1], F_SETPIPE_SZ, 4096), 0);  // one line fills it
    Options o = terminal.controlling();
    o.cwd = dir.path();
    o.stderr_fd = display[1];
    Running tee(o, programs::exec_tee({"F"}));
    ::close(display[1]);
    ASSERT_TRUE(harness::eventually([&] { return borrowed(terminal); }));
    const std::string line = std::string(3000, 'x') + "\n";
    ASSERT_EQ(::write(terminal.master(), line.data(), line.size()), ssize_t(line.size()));
    ASSERT_EQ(::write(terminal.master(), line.data(), line.size()), ssize_t(line.size()));
    ASSERT_TRUE(harness::eventually([&] { return stuck_writing(tee.pid()); }));
    long before_first = harness::wakeups(tee.pid());
    tee.signal(SIGINT);
    // Two signals sent at once would be taken as one.
    ASSERT_TRUE(harness::eventually(
        [&] { return harness::wakeups(tee.pid()) > before_first && stuck_writing(tee.pid()); }));
    tee.signal(SIGINT);
    ASSERT_TRUE(tee.ended_within(30));
    EXPECT_EQ(tee.collect().signal(), SIGINT);
    ::close(display[0]);
    expect_given_back(terminal, before);
}

// An interrupt that the shell had tee ignore (trap '' INT) stays ignored:
// the run goes on to the end of its input.
TEST(TeeInterrupt, AnInterruptIgnoredAtTheStartStaysIgnored) {
    for (int sig : kInterrupts) {
        SCOPED_TRACE(::sigabbrev_np(sig));
        TempDir dir;
        Options o;
        o.cwd = dir.path();
        o.prepare = [sig] { ::signal(sig, SIG_IGN); };  // kept across exec
        Running tee(o, programs::exec_tee({"F"}));
        tee.feed("one\n");
        ASSERT_TRUE(harness::eventually([&] { return tee.waits_for_input(); }));
        tee.signal(sig);  // an ignored signal is dropped as it is sent
        tee.feed("two\n");
        auto r = tee.collect();
        EXPECT_EQ(r.exit_code(), 0);
        EXPECT_EQ(r.err, "one\r\ntwo\r\n");
        EXPECT_EQ(read_file(dir / "F"), "one\r\ntwo\r\n");
    }
}

// The interrupt comes while input keeps coming, never inside a read: the
// input ends at the next read all the same, not when the input ends.
TEST(TeeInterrupt, AnInterruptWhileTheInputFlowsEndsItAtOnce) {
    const std::string input = expected::numbered_text(1 << 20);
    for (bool from_file : {false, true}) {
        SCOPED_TRACE(from_file ? "from a file" : "from a pipe");
        TempDir dir;
        write_file(dir / "input", input);
        Options o;
        o.cwd = dir.path();
        if (from_file) o.stdin_fd = harness::open_or_die(dir / "input", O_RDONLY);
        programs::at_unlucky_moment(o, "after-read", SIGINT);
        Running tee(o, programs::exec_tee({"F"}));
        if (!from_file) tee.feed(input.substr(0, 200000));  // and the input stays open
        ASSERT_TRUE(tee.ended_within(30)) << "the run waits for the end of its input";
        auto r = tee.collect();
        if (from_file) ::close(o.stdin_fd);
        EXPECT_EQ(r.signal(), SIGINT);
        // The first read alone was taken: 64 KiB of a file, 4 KiB of a pipe.
        std::size_t one_read = from_file ? 65536 : textio::kBufferSize;
        EXPECT_LE(r.err.size(), crlf(input.substr(0, one_read)).size());
        EXPECT_GT(r.err.size(), 0u);
        EXPECT_TRUE(harness::same_text(r.err, crlf(input).substr(0, r.err.size())));
        EXPECT_EQ(read_file(dir / "F"), r.err);
    }
}

// Opening a FIFO that nobody reads waits for a reader. Interrupts are caught
// only once the file is open: until then one ends the run at once.
TEST(TeeInterrupt, AnInterruptWhileTheOpenWaitsEndsTheRunAtOnce) {
    TempDir dir;
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    Options o;
    o.cwd = dir.path();
    Running tee(o, programs::exec_tee({"fifo"}));
    ASSERT_TRUE(harness::eventually([&] {
        return harness::asleep_in(tee.pid()).find("partner") != std::string::npos ||
               harness::asleep_in(tee.pid()).find("fifo") != std::string::npos;
    })) << "not waiting in the open: "
        << harness::asleep_in(tee.pid());
    tee.signal(SIGTERM);
    ASSERT_TRUE(tee.ended_within(30));
    auto r = tee.collect();
    EXPECT_EQ(r.signal(), SIGTERM);
    EXPECT_EQ(r.err, "");
}

// The signal comes while a send to a slow reader is under way, at a
// different point in each run. Whatever was read reaches both copies once:
// the display and the file hold the same text, the input's first
// characters, with nothing doubled and nothing lost.
TEST(TeeInterrupt, AnInterruptDuringASendDoublesAndLosesNothing) {
    TempDir dir;
    const std::string input = expected::numbered_text(2 << 20);
    write_file(dir / "input", input);
    const std::string whole = crlf(input);
    int interrupted = 0;
    for (int run = 0; run < 12; ++run) {
        int display = -1;
        auto tee = start_with_display_pipe(dir, display);
        ASSERT_TRUE(tee);
        // Reads slowly, so that the display's sends wait on the pipe, and
        // interrupts after a few milliseconds more in each run.
        timespec start;
        ::clock_gettime(CLOCK_MONOTONIC, &start);
        const long at_ns = (5 + 4L * run) * 1000000L;
        bool sent = false;
        std::string shown;
        char buf[2048];
        for (ssize_t n; (n = ::read(display, buf, sizeof buf)) > 0;) {
            shown.append(buf, static_cast<std::size_t>(n));
            timespec now;
            ::clock_gettime(CLOCK_MONOTONIC, &now);
            long elapsed = (now.tv_sec - start.tv_sec) * 1000000000L + now.tv_nsec - start.tv_nsec;
            if (!sent && elapsed >= at_ns) {
                tee->signal(SIGINT);
                sent = true;
            }
            ::usleep(100);
        }
        ::close(display);
        auto r = tee->collect();
        std::string what = "run " + std::to_string(run);
        if (r.signal() == SIGINT) {
            ++interrupted;
        } else {
            EXPECT_EQ(r.exit_code(), 0) << what;
        }
        EXPECT_TRUE(harness::same_text(read_file(dir / "F"), shown)) << what;
        EXPECT_TRUE(harness::same_text(whole.substr(0, shown.size()), shown)) << what;
    }
    EXPECT_GT(interrupted, 0) << "no run was interrupted before it ended";
}

}  // namespace
