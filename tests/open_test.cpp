// Files opened for output: the two modes, names, sharing and buffering.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <poll.h>
#include <quillmarsh/textio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <ostream>
#include <string>

#include "harness.h"
#include "internal.h"

// Refusals read as their text when a check fails.
namespace textio {
// gtest finds this PrintTo by argument-dependent lookup in the namespace of Refusal, so a failed
// comparison of refusals prints the describe() text in quotes rather than raw bytes.
void PrintTo(const Refusal& why, std::ostream* os) { *os << '"' << describe(why) << '"'; }
}  // namespace textio

using harness::read_file;
using harness::TempDir;
using harness::write_file;

namespace {

// Opens, writes `text`, closes; fails the test on any refusal.
void write_through(const std::string& name, const char* mode, const std::string& text) {
    textio::Refusal why;
    textio::Stream* s = textio::open(name.c_str(), mode, why);
    // An ASSERT here returns only from this helper, so the calling test carries on and its later
    // reads of the file fail instead.
    ASSERT_NE(s, nullptr) << name << ": " << textio::describe(why);
    harness::put_all(text, *s);
    EXPECT_EQ(textio::close(*s), 0);
}

// Why open() refuses the name, or no reason at all when it opens it.
textio::Refusal refusal(const std::string& name, const char* mode = "w") {
    textio::Refusal why;
    textio::Stream* s = textio::open(name.c_str(), mode, why);
    // An opened stream is closed at once, so it holds nothing against later opens of the same name
    // in the test.
    if (s) textio::close(*s);
    // Returned whether or not the open succeeded; an accepted open leaves a system reason with
    // code 0, which is what kOpened stands for.
    return why;
}

// A refusal carrying an errno; system(0) is what an accepted open reports.
textio::Refusal system(int code) { return {textio::Refusal::kSystem, code}; }
const textio::Refusal kOpened = system(0);
// A file held elsewhere is reported with no errno of its own.
const textio::Refusal kHeld = {textio::Refusal::kHeld, 0};

TEST(Open, WriteCreatesOrReplaces) {
    TempDir dir;
    write_through(dir / "f", "w", "new\n");
    // Each "\n" written reaches the file as "\r\n".
    EXPECT_EQ(read_file(dir / "f"), "new\r\n");
    write_file(dir / "g", "a much longer old content");
    // Replacing truncates: the one character written leaves no tail of the 25 old ones.
    write_through(dir / "g", "w", "x");
    EXPECT_EQ(read_file(dir / "g"), "x");
    write_through(dir / "g", "w", "");
    EXPECT_EQ(read_file(dir / "g"), "");
}

TEST(Open, AppendKeepsAndAddsInOrder) {
    TempDir dir;
    write_through(dir / "f", "a", "one\n");
    write_through(dir / "f", "a", "two\n");
    EXPECT_EQ(read_file(dir / "f"), "one\r\ntwo\r\n");
}

TEST(Open, AppendDropsOneFinalCtrlZAtOpen) {
    // Only the very last byte is dropped, and only when it is Ctrl-Z: of two trailing Ctrl-Z one
    // stays, one in the middle stays, and an empty file stays empty.
    struct {
        std::string before, after;
    } cases[] = {
        {"text\x1a", "text"},
        {"text\x1a\x1a", "text\x1a"},
        {"\x1a", ""},
        {"te\x1axt", "te\x1axt"},
        {"", ""},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.before));
        write_file(dir / "f", c.before);
        // Nothing is written, so any change to the file comes from the append open alone.
        write_through(dir / "f", "a", "");
        EXPECT_EQ(read_file(dir / "f"), c.after) << c.before;
    }
}

TEST(Open, AppendWritesLandAtTheCurrentEnd) {
    TempDir dir;
    textio::Refusal why;
    textio::Stream* s = textio::open((dir / "f").c_str(), "a", why);
    ASSERT_NE(s, nullptr);
    // The append stream's descriptor is read-write with O_APPEND, so each write goes to wherever
    // the end is at that moment.
    EXPECT_EQ(::fcntl(textio::internal::descriptor(*s), F_GETFL) & (O_ACCMODE | O_APPEND),
              O_RDWR | O_APPEND);
    // "xy" is written at offset 0 after the open; the 'z' put later still lands after it, giving
    // "xyz".
    int other = harness::open_or_die(dir / "f", O_WRONLY);  // grows the file meanwhile
    ASSERT_EQ(::write(other, "xy", 2), 2);
    ::close(other);
    textio::put(*s, 'z');
    EXPECT_EQ(textio::close(*s), 0);
    EXPECT_EQ(read_file(dir / "f"), "xyz");
}

TEST(Open, NamesAreTrimmedAndChecked) {
    TempDir dir;
    std::string at = dir.path() + "/";
    // Absolute names of exactly 259 and 260 characters.
    std::string long_name = at + std::string(259 - at.size(), 'n');
    // 259 characters is the longest name accepted; 260 is refused with ENAMETOOLONG.
    std::string too_long = at + std::string(260 - at.size(), 'n');
    ASSERT_EQ(long_name.size(), 259u);
    // As written 259 or 260 characters, though the full path is short.
    std::string dots = at;
    while (dots.size() < 258) dots += "./";
    // The limit counts the name as written: the "./" runs make these 259 and 260 characters long,
    // though resolving them would leave a short path.
    std::string dotted_259 = dots.substr(0, 258) + "d";
    std::string dotted_260 = dots.substr(0, 258) + "/e";
    ASSERT_EQ(dotted_260.size(), 260u);
    struct {
        std::string name;
        const char* mode;
        int code;  // the errno of the refusal, or 0
    } cases[] = {
        {" \t" + at + "trimmed \n", "w", 0},
        {"\f" + at + "cr\r", "w", 0},
        {"\v" + at + "vt\v", "a", 0},
        {"\r" + at + "ff\f", "w", 0},
        {long_name, "w", 0},
        {too_long, "w", ENAMETOOLONG},
        {too_long, "a", ENAMETOOLONG},
        {dotted_259, "w", 0},
        {dotted_260, "w", ENAMETOOLONG},
        {"", "w", EINVAL},
        {" \t ", "a", EINVAL},
        {" ,name", "w", EINVAL},
        {at + "f", "r", EINVAL},
        {at + "f", "w+", EINVAL},
        {at + "missing/f", "w", ENOENT},
        {dir.path(), "a", EISDIR},
    };
    // Accepted names expect system(0), the same value as kOpened.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + " " + c.mode);
        EXPECT_EQ(refusal(c.name, c.mode), system(c.code));
    }
    // Spaces, tabs, newlines, form feeds, carriage returns and vertical tabs are all trimmed from
    // both ends, so each file exists under its bare name.
    for (const char* trimmed : {"trimmed", "cr", "vt", "ff"}) {
        EXPECT_TRUE(harness::exists(at + trimmed)) << trimmed;
    }
    EXPECT_TRUE(harness::exists(long_name));
    EXPECT_FALSE(harness::exists(too_long));
    // The unsupported modes "r" and "w+" are refused with EINVAL before anything is created.
    EXPECT_FALSE(harness::exists(at + "f"));  // a refused mode creates nothing
}

TEST(Open, RelativeNamesCountTheirFullPath) {
    TempDir dir;
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(::chdir(dir.path().c_str()), 0);
    // Leaves room for a full path of exactly 259: with a 20-character dir, room is 238, and 20 + 1
    // + 238 = 259.
    std::size_t room = 259 - dir.path().size() - 1;  // for a full path of 259
    textio::Refusal fits = refusal(std::string(room, 'r'));
    textio::Refusal too_long = refusal(std::string(room + 1, 'r'));
    // Under 260 as written and as a full path once ".." is resolved, though
    // not before.
    std::string detour;
    while (dir.path().size() + 1 + detour.size() < 260) detour += "d/../";
    detour += "f";
    // "d" must exist for "d/.." to resolve.
    ASSERT_EQ(::mkdir("d", 0777), 0);
    textio::Refusal resolved = refusal(detour);
    // All three refusals are taken while inside dir; the working directory is put back before any
    // check.
    ASSERT_EQ(::chdir(cwd), 0);
    EXPECT_EQ(fits, kOpened);
    EXPECT_EQ(too_long, system(ENAMETOOLONG));
    EXPECT_LT(detour.size(), 260u);
    EXPECT_EQ(resolved, kOpened);
}

TEST(Open, AFileHeldElsewhereIsRefusedAndLeftUntouched) {
    TempDir dir;
    // The trailing Ctrl-Z would be dropped by an append open, so its survival shows the refused
    // opens changed nothing.
    write_file(dir / "f", "kept\x1a");
    int holder = harness::open_or_die(dir / "f", O_RDONLY);
    // An exclusive flock on a read-only descriptor is enough to make both modes refuse with kHeld.
    ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(refusal(dir / "f", "w"), kHeld);
    EXPECT_EQ(refusal(dir / "f", "a"), kHeld);
    EXPECT_EQ(read_file(dir / "f"), "kept\x1a");
    ::close(holder);
    // Once the holder's descriptor is closed the lock is gone and the same open succeeds.
    EXPECT_EQ(refusal(dir / "f", "a"), kOpened);
}

TEST(Open, AHeldFileMayBeReadButNotLockedByOthersAndIsNotInherited) {
    TempDir dir;
    textio::Refusal why;
    textio::Stream* s = textio::open((dir / "f").c_str(), "w", why);
    ASSERT_NE(s, nullptr);
    // FD_CLOEXEC keeps the descriptor out of programs started by exec.
    EXPECT_EQ(::fcntl(textio::internal::descriptor(*s), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    int reader = harness::open_or_die(dir / "f", O_RDONLY);
    // The open stream holds an exclusive flock: others may open and read the file, but their flock
    // fails with EWOULDBLOCK.
    EXPECT_NE(::flock(reader, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(errno, EWOULDBLOCK);
    EXPECT_EQ(refusal(dir / "f", "a"), kHeld);
    ::close(reader);
    EXPECT_EQ(textio::close(*s), 0);
}

TEST(Open, AFileIsFullyBufferedUntilClose) {
    TempDir dir;
    textio::Refusal why;
    textio::Stream* s = textio::open((dir / "f").c_str(), "w", why);
    ASSERT_NE(s, nullptr);
    harness::put_all("line\n", *s);
    // A newline does not flush a regular file; nothing reaches it before close.
    EXPECT_EQ(read_file(dir / "f"), "");
    EXPECT_EQ(textio::close(*s), 0);
    EXPECT_EQ(read_file(dir / "f"), "line\r\n");
}

TEST(Open, ACharacterDeviceIsLineBuffered) {
    harness::Terminal terminal(true);
    textio::Refusal why;
    textio::Stream* s = textio::open(::ttyname(terminal.slave()), "w", why);
    ASSERT_NE(s, nullptr) << textio::describe(why);
    // The newline sends "ab\n" at once, while "c" stays buffered until close.
    harness::put_all("ab\nc", *s);
    EXPECT_EQ(terminal.shown(), "ab\r\n") << "nothing written before close, or more";
    EXPECT_EQ(textio::close(*s), 0);
}

TEST(Open, AFailedWriteIsStickyAndReportedAtClose) {
    textio::Refusal why;
    textio::Stream* s = textio::open("/dev/full", "w", why);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(textio::put(*s, 'a'), 'a');
    // /dev/full accepts the open, but every write fails with ENOSPC.
    EXPECT_EQ(textio::put(*s, '\n'), textio::kEof);  // line-buffered: written now
    EXPECT_TRUE(textio::error(*s));
    EXPECT_EQ(textio::error_code(*s), ENOSPC);
    // Once set, the error makes every put return kEof without trying to write.
    EXPECT_EQ(textio::put(*s, 'b'), textio::kEof);
    // Close reports the stored errno rather than 0.
    EXPECT_EQ(textio::close(*s), ENOSPC);
}

// A program that ends without closing its file still has it sent.
TEST(Open, AFileLeftOpenIsWrittenOutAtTheEnd) {
    TempDir dir;
    auto r = harness::run_in_child({}, [&] {
        textio::Refusal why;
        textio::Stream* s = textio::open((dir / "f").c_str(), "w", why);
        // The stream is never closed; its buffered line must still reach the file when the child
        // ends.
        return s && textio::print(*s, "written at the end\n") == 0 ? 0 : 1;
    });
    EXPECT_EQ(r.exit_code(), 0);
    EXPECT_EQ(read_file(dir / "f"), "written at the end\r\n");
}

// Opening a FIFO waits for a reader; signals that arrive meanwhile must not
// turn the wait into a failure.
TEST(Open, AnInterruptedOpenIsRetried) {
    TempDir dir;
    std::string fifo = dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    harness::Options o;
    o.prepare = [] { harness::interrupt_every(10000); };  // a waiting open returns EINTR
    harness::Running writer(o, [&] {
        textio::Refusal why;
        textio::Stream* s = textio::open(fifo.c_str(), "w", why);
        // The refusal's errno becomes the exit code, which the check below prints through
        // strerror.
        if (!s) std::exit(why.code);
        textio::print(*s, "through\n");
        std::exit(textio::close(*s));
    });
    // A reader comes only once the timer has woken the waiting open a few
    // times.
    pid_t pid = writer.pid();
    // Waits until the writer is asleep in the kernel, inside the open that waits for a reader.
    ASSERT_TRUE(harness::eventually([&] { return !harness::asleep_in(pid).empty(); }));
    long woken = harness::wakeups(pid);
    // Three more wakeups mean the interrupted open was retried at least three times.
    ASSERT_TRUE(harness::eventually([&] { return harness::wakeups(pid) >= woken + 3; }))
        << "the open has stopped waiting";
    // Opening the read end lets the writer's open complete.
    int fd = harness::open_or_die(fifo, O_RDONLY);
    std::string got;
    char buf[64];
    // Reads until end of file, which comes when the writer closes.
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) got.append(buf, n);
    ::close(fd);
    auto r = writer.collect();
    EXPECT_EQ(r.exit_code(), 0) << std::strerror(r.exit_code());
    EXPECT_EQ(got, "through\r\n");
}

// New files are made for everyone the umask allows, as any program makes them.
TEST(Open, ANewFileIsMadeForEveryoneTheUmaskAllows) {
    TempDir dir;
    for (mode_t mask : {mode_t{002}, mode_t{022}, mode_t{077}}) {
        SCOPED_TRACE("umask " + std::to_string(mask));
        for (const char* mode : {"w", "a"}) {
            std::string name = dir / (std::string(mode) + std::to_string(mask));
            harness::Options o;
            o.prepare = [mask] { ::umask(mask); };
            auto r = harness::run_in_child(o, [&] {
                textio::Refusal why;
                textio::Stream* s = textio::open(name.c_str(), mode, why);
                return s ? textio::close(*s) : 1;
            });
            EXPECT_EQ(r.exit_code(), 0);
            struct stat st;
            ASSERT_EQ(::stat(name.c_str(), &st), 0);
            // A new file gets 0666 minus the umask: with 022 it is 0644.
            EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask) << mode;
        }
    }
}

// However an open is refused (a missing folder, an unusable name, a folder,
// standard input's own file, a file held by another program), it keeps no
// descriptor and no memory.
TEST(Open, ARefusedOpenKeepsNoDescriptorAndNoMemory) {
    TempDir dir;
    write_file(dir / "input", "");
    write_file(dir / "held", "");
    int holder = harness::open_or_die(dir / "held", O_RDONLY);
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);
    harness::Options o;
    // The file also given as standard input is one of the names that must be refused.
    o.stdin_fd = harness::open_or_die(dir / "input", O_RDONLY);
    auto r = harness::run_in_child(o, [&] {
        const std::string names[] = {dir / "missing/f", ",", dir.path(), dir / "input",
                                     dir / "held"};
        auto refuse_all = [&] {
            for (const std::string& name : names) {
                if (refusal(name) == kOpened) return false;
            }
            return true;
        };
        refuse_all();  // what the first use of each path takes for good
        auto descriptors = [] {
            // Counts entries of /proc/self/fd; the iterator's own descriptor is in both counts
            // alike.
            return std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                 std::filesystem::directory_iterator());
        };
        auto open_before = descriptors();
        std::size_t memory_before = ::mallinfo2().uordblks;
        // 400 rounds of five names make 2000 refusals, after which the descriptor count and the
        // bytes malloc has in use must be exactly as before.
        for (int i = 0; i < 400; ++i) {
            if (!refuse_all()) return 1;
        }
        if (descriptors() != open_before) return 2;
        return ::mallinfo2().uordblks == memory_before ? 0 : 3;
    });
    ::close(o.stdin_fd);
    ::close(holder);
    EXPECT_EQ(r.exit_code(), 0) << "1: opened, 2: descriptors kept, 3: memory kept";
}

// With a standard descriptor closed, the file must not take its place.
TEST(Open, AFileNeverTakesAStandardDescriptor) {
    TempDir dir;
    for (int closed : {0, 1, 2}) {
        SCOPED_TRACE("descriptor " + std::to_string(closed) + " closed");
        harness::Options o;
        // With that descriptor closed before the child runs, it is the lowest free one, which the
        // stream's descriptor must not take.
        o.prepare = [closed] { ::close(closed); };
        auto r = harness::run_in_child(o, [&] {
            textio::Refusal why;
            textio::Stream* s = textio::open((dir / "f").c_str(), "w", why);
            return s && textio::internal::descriptor(*s) > 2 && textio::close(*s) == 0 ? 0 : 1;
        });
        EXPECT_EQ(r.exit_code(), 0) << "descriptor " << closed << " closed";
    }
}

}  // namespace
