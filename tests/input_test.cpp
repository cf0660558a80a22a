// Reading standard input: CR LF, Ctrl-Z by kind of input, the indicators,
// and the system's interruptions.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/loop.h>
#include <quillmarsh/textio.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "harness.h"

using harness::Options;
using harness::run_in_child;

namespace {

// The same with the block operations, taking runs of varying length.
int read_all_by_runs() {
    std::string got;
    std::size_t want = 1;
    for (std::string_view run; !(run = textio::ready(textio::in)).empty();) {
        std::size_t n = std::min(run.size(), want);
        got.append(run.data(), n);
        textio::take(textio::in, n);
        want = want * 7 % 5003;  // 1, 7, 49, ... up to 5002: every length comes up
    }
    bool ended_well = textio::eof(textio::in) && !textio::error(textio::in) &&
                      textio::ready(textio::in).empty() && textio::get(textio::in) == textio::kEof;
    return ::write(1, got.data(), got.size()) == static_cast<ssize_t>(got.size()) && ended_well ? 0
                                                                                                : 1;
}

// The same with read(), in blocks of varying size.
int read_all_by_blocks() {
    std::string got;
    char block[5003];
    std::size_t want = 1;
    for (std::size_t n; (n = textio::read(textio::in, block, want)) > 0;) {
        got.append(block, n);
        if (n < want && !textio::eof(textio::in) && !textio::error(textio::in)) return 2;
        want = want * 7 % sizeof block;  // 1, 7, 49, ... up to 5002
    }
    bool ended_well = textio::eof(textio::in) && !textio::error(textio::in);
    return ::write(1, got.data(), got.size()) == static_cast<ssize_t>(got.size()) && ended_well ? 0
                                                                                                : 1;
}

// Where an interrupt ends the input, reads never wait but in the guarded
// wait: the same input must read the same.
int read_where_interrupts_end_input() {
    textio::end_input_on_interrupt();
    return harness::read_input_raw();
}

struct Reader {
    const char* name;
    int (*body)();
};
const Reader kReaders[] = {
    {"characters", harness::read_input_raw},
    {"runs", read_all_by_runs},
    {"characters, an interrupt ending the input", read_where_interrupts_end_input}};

struct Case {
    const char* what;
    std::string input;
    std::string from_pipe;
    std::string from_file;
};

const Case kCases[] = {
    {"empty", "", "", ""},
    {"CR LF becomes LF", "a\r\nb\r\n", "a\nb\n", "a\nb\n"},
    {"a lone CR stays", "a\rb", "a\rb", "a\rb"},
    {"a final CR stays", "a\r", "a\r", "a\r"},
    {"CR before CR LF stays", "\r\r\n", "\r\n", "\r\n"},
    {"bare LF stays", "a\nb", "a\nb", "a\nb"},
    {"0xFF and NUL are data", std::string("\xff\0\xff", 3), std::string("\xff\0\xff", 3),
     std::string("\xff\0\xff", 3)},
    {"Ctrl-Z in the middle", "x\x1ay\n", "x", "x\x1ay\n"},
    {"Ctrl-Z last", "xy\x1a", "xy", "xy"},
    {"Ctrl-Z alone", "\x1a", "", ""},
    {"two Ctrl-Z at the end", "a\x1a\x1a", "a", "a\x1a"},
    {"CR then Ctrl-Z", "a\r\x1a", "a\r", "a\r"},
    {"CR LF at a block's end", std::string(4095, 'a') + "\r\nb", std::string(4095, 'a') + "\nb",
     std::string(4095, 'a') + "\nb"},
    {"Ctrl-Z at a block's end, more after", std::string(4095, 'a') + "\x1a" + "b",
     std::string(4095, 'a'), std::string(4095, 'a') + "\x1a" + "b"},
    {"Ctrl-Z as byte 4096 and last", std::string(4095, 'a') + "\x1a", std::string(4095, 'a'),
     std::string(4095, 'a')},
    // A regular file is read in larger blocks.
    {"CR LF at a large block's end", std::string(65535, 'a') + "\r\nb",
     std::string(65535, 'a') + "\nb", std::string(65535, 'a') + "\nb"},
    {"Ctrl-Z at a large block's end, more after", std::string(65535, 'a') + "\x1a" + "b",
     std::string(65535, 'a'), std::string(65535, 'a') + "\x1a" + "b"},
    {"Ctrl-Z as byte 65536 and last", std::string(65535, 'a') + "\x1a", std::string(65535, 'a'),
     std::string(65535, 'a')},
};

TEST(Input, FromAPipe) {
    for (const Reader& reader : kReaders) {
        SCOPED_TRACE(reader.name);
        for (const Case& c : kCases) {
            SCOPED_TRACE(c.what);
            Options o;
            o.input = c.input;
            auto r = run_in_child(o, reader.body);
            EXPECT_EQ(r.exit_code(), 0) << c.what << " by " << reader.name;
            EXPECT_EQ(r.out, c.from_pipe) << c.what << " by " << reader.name;
        }
    }
}

TEST(Input, FromADiskFile) {
    harness::TempDir dir;
    for (const Reader& reader : kReaders) {
        SCOPED_TRACE(reader.name);
        for (const Case& c : kCases) {
            SCOPED_TRACE(c.what);
            harness::write_file(dir / "in", c.input);
            Options o;
            o.stdin_fd = harness::open_or_die(dir / "in", O_RDONLY);
            auto r = run_in_child(o, reader.body);
            ::close(o.stdin_fd);
            EXPECT_EQ(r.exit_code(), 0) << c.what << " by " << reader.name;
            EXPECT_EQ(r.out, c.from_file) << c.what << " by " << reader.name;
        }
    }
}

// A block device over an image file for the scope of the object: a loop
// device, which only root can set up.
class LoopDevice {
  public:
    explicit LoopDevice(const std::string& image) {
        int control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
        if (control < 0) {
            why_not_ = std::string("/dev/loop-control: ") + std::strerror(errno);
            return;
        }
        int backing = harness::open_or_die(image, O_RDWR);
        // Another program may take the free device first: ask again.
        for (int tries = 0; tries < 10 && fd_ < 0; ++tries) {
            int n = ::ioctl(control, LOOP_CTL_GET_FREE);
            if (n < 0) break;
            path_ = "/dev/loop" + std::to_string(n);
            fd_ = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
            if (fd_ >= 0 && ::ioctl(fd_, LOOP_SET_FD, backing) != 0) {
                ::close(fd_);
                fd_ = -1;
            }
        }
        if (fd_ < 0) why_not_ = std::string("no loop device: ") + std::strerror(errno);
        ::close(backing);
        ::close(control);
    }
    ~LoopDevice() {
        if (fd_ < 0) return;
        ::ioctl(fd_, LOOP_CLR_FD);
        ::close(fd_);
    }
    LoopDevice(const LoopDevice&) = delete;
    LoopDevice& operator=(const LoopDevice&) = delete;

    // Why the device could not be made, or an empty text.
    const std::string& why_not() const { return why_not_; }
    const std::string& path() const { return path_; }

  private:
    int fd_ = -1;
    std::string path_;
    std::string why_not_;
};

// A block device is read like a disk file: only a Ctrl-Z that is its very
// last byte ends the text.
TEST(Input, FromABlockDevice) {
    harness::TempDir dir;
    const std::string filler(1016, 'x');
    const std::string image =
        "ab\x1a"
        "cd\r\n" +
        filler + "\x1a";  // two sectors
    harness::write_file(dir / "image", image);
    LoopDevice device(dir / "image");
    if (!device.why_not().empty()) {
        GTEST_SKIP() << "needs root to set up a loop device (" << device.why_not() << ")";
    }
    for (const Reader& reader : kReaders) {
        SCOPED_TRACE(reader.name);
        Options o;
        o.stdin_fd = harness::open_or_die(device.path(), O_RDONLY);
        auto r = run_in_child(o, reader.body);
        ::close(o.stdin_fd);
        EXPECT_EQ(r.exit_code(), 0) << reader.name;
        const std::string read = std::string("ab\x1a") + "cd\n" + filler;
        EXPECT_TRUE(harness::same_text(r.out, read)) << reader.name;
    }
}

// Standard input on a sequenced-packet socket that holds `parts`, read by
// `body`: each part is exactly one read, whatever the timing.
harness::Result read_in_parts(const std::vector<std::string>& parts,
                              const std::function<int()>& body = harness::read_input_raw) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) return {};
    for (const std::string& part : parts) {
        if (::write(fds[0], part.data(), part.size()) != ssize_t(part.size())) return {};
    }
    ::close(fds[0]);
    Options o;
    o.stdin_fd = fds[1];
    auto r = run_in_child(o, body);
    ::close(fds[1]);
    return r;
}

harness::Result read_in_two_parts(const std::string& first, const std::string& second) {
    return read_in_parts({first, second});
}

TEST(Input, CrLfSplitBetweenTwoReads) {
    EXPECT_EQ(read_in_two_parts("ab\r", "\ncd").out, "ab\ncd");
    EXPECT_EQ(read_in_two_parts("ab\r", "x").out, "ab\rx");
    EXPECT_EQ(read_in_two_parts("ab\r", "\x1a\n").out, "ab\r");
}

// A CR that ends a read is judged by the byte that comes next, never by what
// an earlier read left in the buffer just past it.
TEST(Input, ACrThatEndsAReadLooksNoFurther) {
    const std::string first = "abc\n" + std::string(4092, 'x');  // a whole buffer
    auto r = read_in_parts({first, "ab\r"});
    EXPECT_EQ(r.exit_code(), 0);
    EXPECT_TRUE(harness::same_text(r.out, first + "ab\r"));
}

// A record that does not fit whole is no silent cut: what came before it is
// read, then the read fails (EMSGSIZE). Standard input reads records into
// 64 KiB, so that a record of a pipe's 4096 bytes fits behind a pending CR.
TEST(Input, ARecordIsReadWholeOrItsLossIsAReadError) {
    struct {
        const char* what;
        std::vector<std::string> records;
        std::string read;
        int error;
    } cases[] = {
        {"4096 bytes behind a pending CR",
         {"x\r", std::string(4096, 'y')},
         "x\r" + std::string(4096, 'y'),
         0},
        {"65535 bytes behind a pending CR",
         {"x\r", std::string(65535, 'y')},
         "x\r" + std::string(65535, 'y'),
         0},
        {"a record of 65536 bytes behind a pending CR",
         {"x", std::string(65535, 'y') + "\r", std::string(65536, 'z')},
         "x" + std::string(65535, 'y') + "\r",
         EMSGSIZE},
    };
    for (const Reader& reader : kReaders) {
        // The block readers read like the characters.
        if (reader.body == read_all_by_runs || reader.body == read_all_by_blocks) continue;
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.what) + " by " + reader.name);
            auto r = read_in_parts(c.records, [&reader] {
                int ended_well = reader.body();
                return textio::error(textio::in) ? textio::error_code(textio::in) : ended_well;
            });
            EXPECT_EQ(r.exit_code(), c.error);
            EXPECT_TRUE(harness::same_text(r.out, c.read));
        }
    }
}

TEST(Input, NothingAfterAPipesCtrlZIsRead) {
    // The reader ends at the Ctrl-Z although more arrives later.
    EXPECT_EQ(read_in_two_parts("ab\x1a", "cd").out, "ab");
}

TEST(Input, TakingMoreThanIsReadyTakesWhatThereIs) {
    Options o;
    o.input = "abc";
    auto r = run_in_child(o, [] {
        std::string_view run = textio::ready(textio::in);
        textio::take(textio::in, run.size() + 100000);
        int more = 0;
        while (textio::get(textio::in) != textio::kEof && more < 10) ++more;
        bool ended = textio::eof(textio::in) && textio::ready(textio::in).empty();
        return run == "abc" && more == 0 && ended ? 0 : 1;
    });
    EXPECT_EQ(r.exit_code(), 0);
}

TEST(Input, ReadErrorSetsTheErrorIndicator) {
    harness::TempDir dir;
    Options o;
    o.stdin_fd = harness::open_or_die(dir.path(), O_RDONLY | O_DIRECTORY);
    auto r = run_in_child(o, [] {
        int c = textio::get(textio::in);
        bool right = c == textio::kEof && textio::error(textio::in) && !textio::eof(textio::in);
        return right ? textio::error_code(textio::in) : 0;
    });
    ::close(o.stdin_fd);
    EXPECT_EQ(r.exit_code(), EISDIR);
}

TEST(Input, ReadingFlushesNothing) {
    Options o;
    o.input = "some input";
    o.prepare = [] { ::dup2(1, 2); };
    auto r = run_in_child(o, [] {
        textio::put(textio::out, 'o');
        while (textio::get(textio::in) != textio::kEof) {
        }
        textio::print(textio::err, "E\n");
        return 0;
    });
    EXPECT_EQ(r.out, "E\r\no");
}

TEST(Input, InterruptedAndNonBlockingReadsAreRetried) {
    int fds[2];
    for (bool non_blocking : {false, true}) {
        SCOPED_TRACE(non_blocking ? "non-blocking" : "blocking");
        ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        if (non_blocking) {
            ASSERT_EQ(::fcntl(fds[0], F_SETFL, O_NONBLOCK), 0);
        }
        Options o;
        o.stdin_fd = fds[0];
        o.prepare = [] { harness::interrupt_every(20000); };  // reads return EINTR
        harness::Running reader(o, [] { std::exit(harness::read_input_raw()); });
        ::close(fds[0]);
        // Input comes only once the timer has woken the waiting reader a few
        // times.
        pid_t pid = reader.pid();
        ASSERT_TRUE(harness::eventually([&] { return !harness::asleep_in(pid).empty(); }));
        long woken = harness::wakeups(pid);
        ASSERT_TRUE(harness::eventually([&] { return harness::wakeups(pid) >= woken + 3; }));
        ASSERT_EQ(::write(fds[1], "late\r\n", 6), 6);
        ::close(fds[1]);
        auto r = reader.collect();
        EXPECT_EQ(r.exit_code(), 0);
        EXPECT_EQ(r.out, "late\n");
    }
}

// A program that asked for an interrupt to end its input, copying a
// character at a time: what its standard output holds is sent before
// the program ends by the signal.
TEST(Input, AnInterruptedCopyWritesOutWhatItHoldsBeforeItEndsByTheSignal) {
    harness::Running copier({}, [] {
        textio::end_input_on_interrupt();
        for (int c; c = textio::get(textio::in), !textio::eof(textio::in);) {
            textio::put(textio::out, c);
        }
        std::exit(0);  // the normal end: sent, then ended by the signal
    });
    copier.feed("held\n");
    ASSERT_TRUE(copier.await([&] { return copier.waits_for_input(); }));
    EXPECT_EQ(copier.out(), "") << "standard output on a pipe holds what it takes";
    copier.signal(SIGINT);
    auto r = copier.collect();
    EXPECT_EQ(r.signal(), SIGINT);
    EXPECT_EQ(r.out, "held\r\n");
}

// Run only where the tests run with every quick read refused (see
// tests/CMakeLists.txt): they do, in the test and in what it starts.
TEST(GuardedRun, EveryQuickReadIsRefused) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    ASSERT_EQ(::write(fds[1], "x", 1), 1);
    char c;
    iovec at{&c, 1};
    EXPECT_EQ(::preadv2(fds[0], &at, 1, -1, RWF_NOWAIT), -1);
    EXPECT_EQ(errno, EOPNOTSUPP);
    const char* preload = std::getenv("LD_PRELOAD");
    EXPECT_NE(preload ? std::strstr(preload, "guarded") : nullptr, nullptr)
        << "the programs that the tests start would read quickly";
    ::close(fds[0]);
    ::close(fds[1]);
}

}  // namespace
