// Writing: line ends, buffering of the standard streams, the write-out at
// exit, and failed writes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <quillmarsh/textio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "expected.h"
#include "harness.h"
#include "internal.h"

using harness::Options;
using harness::run_in_child;

namespace {

TEST(Output, EveryLineEndBecomesCrLfAndNothingElseChanges) {
    std::string all, expected;
    for (int c = 0; c < 256; ++c) {
        all += static_cast<char>(c);
        expected += c == '\n' ? std::string("\r\n") : std::string(1, static_cast<char>(c));
    }
    auto r = run_in_child({}, [&] {
        harness::put_all(all, textio::out);
        return 0;
    });
    EXPECT_EQ(r.exit_code(), 0);
    EXPECT_EQ(r.out, expected);
}

TEST(Output, FormattedAndLineOutputTranslate) {
    auto r = run_in_child({}, [] {
        int printed = textio::print(textio::out, "a\n%s%d%%\n", "b", 5);
        int line = textio::put_line(textio::out, "c\n");
        return printed == 0 && line == 0 ? 0 : 1;
    });
    EXPECT_EQ(r.exit_code(), 0);
    EXPECT_EQ(r.out, "a\r\nb5%\r\nc\r\n\r\n");
}

// Formatted text is made in a buffer of 1024 characters, or in one of its
// own when longer: each length around that edge comes out whole.
TEST(Output, FormattedTextOfAnyLengthIsWrittenWhole) {
    for (std::size_t length : {1022, 1023, 1024, 1025, 10000}) {
        SCOPED_TRACE(length);
        std::string text;
        for (std::size_t i = 0; i < length; ++i) text += static_cast<char>('a' + i % 26);
        auto r = run_in_child({}, [&] { return textio::print(textio::out, "%s", text.c_str()); });
        EXPECT_EQ(r.exit_code(), 0);
        EXPECT_TRUE(harness::same_text(r.out, text));
    }
}

// Standard output and the display on one pipe: the order in which their
// blocks reach the system is what the pipe holds.
TEST(Buffering, WhereOutputAndDisplayMeetOnOnePipe) {
    struct Write {
        bool display;
        std::string text;
    };
    struct {
        const char* what;
        std::vector<Write> writes;
        std::string pipe;
    } cases[] = {
        {"the display at each line end, output to a pipe only at the end",
         {{false, "o1\n"}, {true, "e1\n"}, {false, "o2\n"}, {true, "e2\n"}},
         "e1\r\ne2\r\no1\r\no2\r\n"},
        {"at the end, output before the display", {{true, "e"}, {false, "o"}}, "oe"},
        {"output holds exactly 4096 bytes; with no room left the full buffer goes first",
         {{false, std::string(4096, 'a')}, {true, "E\n"}, {false, "b"}, {true, "F\n"}},
         "E\r\n" + std::string(4096, 'a') + "F\r\nb"},
        {"a CR LF pair is never split between blocks",
         {{false, std::string(4095, 'a') + "\n"}, {true, "E\n"}},
         std::string(4095, 'a') + "E\r\n\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Options o;
        o.prepare = [] { ::dup2(1, 2); };
        auto r = run_in_child(o, [&] {
            for (const Write& w : c.writes) {
                harness::put_all(w.text, w.display ? textio::err : textio::out);
            }
            return 0;
        });
        EXPECT_TRUE(harness::same_text(r.out, c.pipe)) << c.what;
    }
}

TEST(Buffering, OutputToATerminalIsWrittenAtEachLineEnd) {
    harness::Terminal terminal(true);
    Options o;
    o.stdout_fd = terminal.slave();
    o.stderr_fd = terminal.slave();
    auto r = run_in_child(o, [] {
        harness::put_all("o1\n", textio::out);
        harness::put_all("e1\n", textio::err);
        harness::put_all("o2", textio::out);
        harness::put_all("e2", textio::err);
        return 0;
    });
    EXPECT_EQ(r.exit_code(), 0);
    EXPECT_EQ(terminal.shown(), "o1\r\ne1\r\no2e2");
}

// Several lines in one write only where that is what a write per line could
// also give: not on a socket, which keeps each write as a record or refuses
// a large one, nor on a device of unknown kind; on a pipe only as much as
// one write keeps whole.
TEST(Buffering, LinesGoTogetherOnlyWhereOneWriteCouldBeAWriteEach) {
    using textio::internal::Sending;
    harness::TempDir dir;
    harness::Terminal terminal(false);
    int pipe_ends[2], stream[2], packets[2];
    ASSERT_EQ(::pipe(pipe_ends), 0);
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, stream), 0);
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, packets), 0);
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    struct {
        const char* what;
        int fd;
        Sending sending;
    } cases[] = {
        {"a regular file", harness::open_or_die(dir / "f", O_WRONLY | O_CREAT),
         Sending::kLinesTogether},
        {"a terminal", ::dup(terminal.slave()), Sending::kLinesTogether},
        {"/dev/null", harness::open_or_die("/dev/null", O_WRONLY), Sending::kLinesTogether},
        {"a pipe", pipe_ends[1], Sending::kLinesAtomic},
        {"a FIFO", harness::open_or_die(dir / "fifo", O_RDWR), Sending::kLinesAtomic},
        {"a stream socket", stream[0], Sending::kEachLine},
        {"a sequenced-packet socket", packets[0], Sending::kEachLine},
        {"another device", harness::open_or_die("/dev/zero", O_WRONLY), Sending::kEachLine},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        struct stat st;
        ASSERT_EQ(::fstat(c.fd, &st), 0) << c.what;
        EXPECT_EQ(textio::internal::sending_for_lines(c.fd, st), c.sending) << c.what;
        ::close(c.fd);
    }
    for (int fd : {pipe_ends[0], stream[1], packets[1]}) ::close(fd);
}

TEST(Failure, FullDeviceSetsTheErrorAndKeepsItsErrno) {
    int full = harness::open_or_die("/dev/full", O_WRONLY);
    Options o;
    o.stdout_fd = full;
    auto r = run_in_child(o, [] {
        harness::put_all("abc\n", textio::out);
        bool sticky = textio::error(textio::out) && textio::put(textio::out, 'x') == textio::kEof &&
                      textio::print(textio::out, "y") == ENOSPC &&
                      textio::put_line(textio::out, "z") == ENOSPC &&
                      textio::write(textio::out, "w", 1) == ENOSPC;
        int code = textio::flush(textio::out);
        textio::print(textio::err, "%d %d", code, sticky);
        return 0;
    });
    ::close(full);
    EXPECT_EQ(r.err, std::to_string(ENOSPC) + " 1");
}

// What fails stays the first failure: a later misuse of the stream (a read
// of an output stream) fails too, but leaves the code.
TEST(Failure, TheFirstFailuresCodeIsKept) {
    int full = harness::open_or_die("/dev/full", O_WRONLY);
    Options o;
    o.stdout_fd = full;
    auto r = run_in_child(o, [] {
        textio::print(textio::out, "abc\n");
        int first = textio::flush(textio::out);
        bool refused = textio::get(textio::out) == textio::kEof;
        return first == ENOSPC && refused ? textio::error_code(textio::out) : -1;
    });
    ::close(full);
    EXPECT_EQ(r.exit_code(), ENOSPC);
}

// Standard input is no output: a write to it fails, and says so.
TEST(Failure, WritingToStandardInputFails) {
    Options o;
    o.input = "abc";
    auto r = run_in_child(o, [] {
        int code = textio::write(textio::in, "x\n", 2);
        bool failed = textio::error(textio::in) && textio::put(textio::in, 'y') == textio::kEof;
        return failed ? code : -1;
    });
    EXPECT_EQ(r.exit_code(), EBADF);
}

// A text that cannot be made is lost as surely as by a failed write: the
// format's own errno (EILSEQ for a wide character no multibyte one stands
// for) is the stream's failure.
TEST(Failure, AFormatThatCannotBeMadeFailsTheStream) {
    auto r = run_in_child({}, [] {
        std::setlocale(LC_ALL, "C.UTF-8");
        const wchar_t lone_surrogate[] = {0xD800, 0};
        int code = textio::print(textio::out, "%ls", lone_surrogate);
        return textio::error(textio::out) && textio::error_code(textio::out) == code ? code : -1;
    });
    EXPECT_EQ(r.exit_code(), EILSEQ);
    EXPECT_EQ(r.out, "");
}

// Formatted texts longer than the stack's room take memory of their own,
// and give it all back.
TEST(Output, LongFormattedTextsGiveBackTheirMemory) {
    Options o;
    o.stdout_fd = harness::open_or_die("/dev/null", O_WRONLY);
    auto r = run_in_child(o, [] {
        const std::string long_text(2000, 'x');
        textio::print(textio::out, "%s\n", long_text.c_str());  // the stream's first use
        std::size_t before = ::mallinfo2().uordblks;
        for (int i = 0; i < 50000; ++i) textio::print(textio::out, "%s\n", long_text.c_str());
        return ::mallinfo2().uordblks == before && textio::flush(textio::out) == 0 ? 0 : 1;
    });
    ::close(o.stdout_fd);
    EXPECT_EQ(r.exit_code(), 0) << "memory taken by the texts was kept";
}

// A habit from C's streams: closing standard output. Its descriptor is given
// back, but the stream is never freed, and nothing written to it later
// reaches whatever file takes descriptor 1 next.
TEST(Close, AStandardStreamGivesBackItsDescriptorButNeverItsMemory) {
    harness::TempDir dir;
    Options o;
    o.input = "abc";
    auto r = run_in_child(o, [&] {
        textio::print(textio::out, "before\n");
        int closed = textio::close(textio::out);
        int next = ::open((dir / "next").c_str(), O_WRONLY | O_CREAT, 0600);  // takes 1
        int after = textio::print(textio::out, "after\n");
        int again = textio::close(textio::out);
        int first = textio::get(textio::in);
        int in_closed = textio::close(textio::in);
        bool in_ended = textio::get(textio::in) == textio::kEof && textio::error(textio::in) &&
                        textio::error_code(textio::in) == EBADF;
        textio::print(textio::err, "%d %d %d %d %c %d %d", closed, next, after, again, first,
                      in_closed, in_ended);
        return 0;
    });
    EXPECT_EQ(r.exit_code(), 0);
    EXPECT_EQ(r.out, "before\r\n");
    EXPECT_EQ(r.err, "0 1 " + std::to_string(EBADF) + " " + std::to_string(EBADF) + " a 0 1");
    EXPECT_EQ(harness::read_file(dir / "next"), "");
}

TEST(Failure, AReaderThatHasGoneIsAFailedWriteNotADeadProcess) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);
    Options o;
    o.stdout_fd = fds[1];
    auto r = run_in_child(o, [] {
        textio::ignore_write_signals();
        harness::put_all("abc\n", textio::out);
        return textio::flush(textio::out);
    });
    ::close(fds[1]);
    EXPECT_EQ(r.signal(), 0);
    EXPECT_EQ(r.exit_code(), EPIPE);
}

// Unless the program asks for it, the layer leaves the process's signals
// as they are: a program that only prints, built on it, keeps SIGPIPE and
// SIGXFSZ at their default actions, in itself and in a child it starts.
TEST(Output, WritingLeavesTheSignalsAsTheyAre) {
    auto r = harness::run_program(PRINTS_ONLY_PATH, {"prints_only"});
    EXPECT_EQ(r.exit_code(), 0) << "1: changed in the program, 2: in its child";
    EXPECT_EQ(r.out, "printed\r\n");
}

TEST(Failure, ClosedStandardOutputFailsWithBadDescriptor) {
    Options o;
    o.stdout_fd = harness::kClosed;
    auto r = run_in_child(o, [] {
        harness::put_all("abc", textio::out);
        return textio::flush(textio::out);
    });
    EXPECT_EQ(r.exit_code(), EBADF);
}

TEST(Failure, NonBlockingOutputIsWaitedOnNotLost) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_EQ(::fcntl(fds[1], F_SETFL, O_NONBLOCK), 0);
    const std::string text(300000, 'n');  // several times what a pipe holds
    std::fflush(nullptr);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::dup2(fds[1], 1);
        ::close(fds[0]);
        ::close(fds[1]);
        harness::put_all(text, textio::out);
        std::exit(textio::flush(textio::out));
    }
    ::close(fds[1]);
    // The writer finds the pipe full, and waits.
    ASSERT_TRUE(harness::eventually([&] { return !harness::asleep_in(pid).empty(); }));
    std::string got;
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) got.append(buf, n);
    ::close(fds[0]);
    int status;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(got, text);
}

TEST(Failure, WritesInterruptedByAStormOfSignalsLoseNothing) {
    std::string text;
    for (int i = 0; text.size() < 2000000; ++i) text += "line " + std::to_string(i) + "\n";
    Options o;
    o.prepare = [] { harness::interrupt_every(500); };  // waiting writes return early
    auto r = run_in_child(o, [&] {
        textio::write(textio::out, text.data(), text.size());
        harness::put_all(text, textio::err);
        return textio::flush(textio::out) | textio::flush(textio::err);
    });
    EXPECT_EQ(r.exit_code(), 0);
    EXPECT_TRUE(harness::same_text(r.out, expected::crlf(text)));
    EXPECT_TRUE(harness::same_text(r.err, expected::crlf(text)));
}

}  // namespace
