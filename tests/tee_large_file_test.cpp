// Files past 2 GiB, which a 32-bit build reaches only with 64-bit offsets:
// appended to by name, through standard output and through the display, and
// read as standard input. Sparse files make them cheap: only their last
// bytes are real.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <string>
#include <vector>

#include "expected.h"
#include "harness.h"
#include "programs.h"

using harness::Options;
using harness::TempDir;

namespace {

constexpr std::int64_t kTwoGiB = std::int64_t{1} << 31;

// A file of `size` bytes that ends in `tail`, all before it a hole.
void make_sparse(const std::string& path, std::int64_t size, const std::string& tail) {
    int fd = harness::open_or_die(path, O_WRONLY | O_CREAT | O_TRUNC);
    auto at = static_cast<off_t>(size - static_cast<std::int64_t>(tail.size()));
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    ASSERT_EQ(::pwrite(fd, tail.data(), tail.size(), at), static_cast<ssize_t>(tail.size()));
    ::close(fd);
}

std::int64_t size_of(const std::string& path) {
    int fd = harness::open_or_die(path, O_RDONLY);
    off_t size = ::lseek(fd, 0, SEEK_END);
    ::close(fd);
    return size;
}

// The last `n` bytes of a file.
std::string tail_of(const std::string& path, std::size_t n) {
    int fd = harness::open_or_die(path, O_RDONLY);
    std::string bytes(n, '\0');
    off_t at = ::lseek(fd, 0, SEEK_END) - static_cast<off_t>(n);
    ssize_t got = ::pread(fd, bytes.data(), n, at);
    ::close(fd);
    bytes.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    return bytes;
}

TEST(TeeLargeFile, AppendingCrossesTheTwoGibibyteLine) {
    const std::string input = "line one\nline two\n";
    const std::string added = expected::crlf(input);
    enum Through { kName, kStandardOutput, kDisplay };
    struct {
        const char* what;
        Through through;
        std::int64_t size;
        std::string tail, kept;  // the file's last bytes, and what stays of them
    } cases[] = {
        {"tee F -a, just below 2 GiB", kName, kTwoGiB - 3, "old", "old"},
        {"tee F -a, a final Ctrl-Z just below 2 GiB", kName, kTwoGiB - 1, "ol\x1a", "ol"},
        {"tee F -a, a final Ctrl-Z past 2 GiB", kName, kTwoGiB + 100, "ol\x1a", "ol"},
        {"tee >>F, just below 2 GiB", kStandardOutput, kTwoGiB - 3, "old", "old"},
        {"tee >>F, past 2 GiB", kStandardOutput, kTwoGiB + 100, "old", "old"},
        {"tee 2>>F, just below 2 GiB", kDisplay, kTwoGiB - 3, "old", "old"},
        {"tee 2>>F, past 2 GiB", kDisplay, kTwoGiB + 100, "old", "old"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string file = dir / "F";
        make_sparse(file, c.size, c.tail);
        Options o;
        o.cwd = dir.path();
        o.input = input;
        std::vector<std::string> args;
        if (c.through == kName) args = {"F", "-a"};
        int appending = -1;
        if (c.through != kName) {
            appending = harness::open_or_die(file, O_WRONLY | O_APPEND);
            (c.through == kStandardOutput ? o.stdout_fd : o.stderr_fd) = appending;
        }
        auto r = programs::tee(args, o);
        if (appending >= 0) ::close(appending);
        EXPECT_EQ(r.exit_code(), 0) << r.err;
        std::int64_t dropped = static_cast<std::int64_t>(c.tail.size() - c.kept.size());
        EXPECT_EQ(size_of(file), c.size - dropped + static_cast<std::int64_t>(added.size()));
        EXPECT_EQ(tail_of(file, c.kept.size() + added.size()), c.kept + added);
    }
}

// Standard input on a file past 2 GiB, read from near its end: read as a disk
// file, where only a final Ctrl-Z ends the text.
TEST(TeeLargeFile, AnInputPastTwoGibibytesIsReadAsADiskFile) {
    TempDir dir;
    const std::string tail =
        "ab\x1a"
        "cd\x1a";
    make_sparse(dir / "input", kTwoGiB + 4096, tail);
    Options o;
    o.stdin_fd = harness::open_or_die(dir / "input", O_RDONLY);
    ASSERT_GE(::lseek(o.stdin_fd, -static_cast<off_t>(tail.size()), SEEK_END), 0);
    auto r = programs::tee({}, o);
    ::close(o.stdin_fd);
    EXPECT_EQ(r.exit_code(), 0);
    EXPECT_EQ(r.out,
              "ab\x1a"
              "cd");
    EXPECT_EQ(r.err, r.out);
}

// A Ctrl-Z that ends a block read from past 2 and 4 GiB, an interrupt right
// after the read: the file's read position, not cut to 32 bits, tells
// whether the file ends there (the Ctrl-Z ends the text) or goes on (it is
// data).
TEST(TeeLargeFile, AnInterruptedReadPastTwoAndFourGibibytesJudgesItsCtrlZByTheFile) {
    const std::string block = std::string(65535, 'a') + "\x1a";  // one read of a file
    for (std::int64_t from : {kTwoGiB + 4096, 2 * kTwoGiB + 4096}) {
        for (bool goes_on : {true, false}) {
            SCOPED_TRACE("from " + std::to_string(from) +
                         (goes_on ? ", the file goes on" : ", the file ends there"));
            TempDir dir;
            const std::string tail = goes_on ? block + "more\n" : block;
            make_sparse(dir / "input", from + static_cast<std::int64_t>(tail.size()), tail);
            Options o;
            o.cwd = dir.path();
            o.stdin_fd = harness::open_or_die(dir / "input", O_RDONLY);
            ASSERT_EQ(::lseek(o.stdin_fd, static_cast<off_t>(from), SEEK_SET), from);
            programs::at_unlucky_moment(o, "after-read", SIGTERM);
            auto r = programs::tee({"F"}, o);
            ::close(o.stdin_fd);
            const std::string copied = goes_on ? block : block.substr(0, 65535);
            EXPECT_EQ(r.signal(), SIGTERM);
            EXPECT_TRUE(harness::same_text(r.err, copied));
            EXPECT_TRUE(harness::same_text(harness::read_file(dir / "F"), copied));
        }
    }
}

// Standard output on the very file past 2 GiB that standard input reads is
// refused as on any other: else the file would grow without end.
TEST(TeeLargeFile, StandardOutputOnTheInputItselfIsRefusedPastTwoGibibytes) {
    TempDir dir;
    const std::string file = dir / "F";
    make_sparse(file, kTwoGiB + 4096, "old\r\n");
    Options o;
    o.stdin_fd = harness::open_or_die(file, O_RDONLY);
    ASSERT_GE(::lseek(o.stdin_fd, -5, SEEK_END), 0);
    o.stdout_fd = harness::open_or_die(file, O_WRONLY | O_APPEND);
    o.prepare = [] {
        // Should the refusal fail, the copy ends here rather than fill the disk.
        rlimit limit{kTwoGiB + (1 << 20), kTwoGiB + (1 << 20)};
        ::setrlimit(RLIMIT_FSIZE, &limit);
    };
    auto r = programs::tee({}, o);
    ::close(o.stdin_fd);
    ::close(o.stdout_fd);
    EXPECT_EQ(r.exit_code(), programs::status_of(-5));
    EXPECT_EQ(r.err, expected::crlf("error(tee): Cannot write to standard output: Same file as "
                                    "standard input.\n\n") +
                         "old\r\n");
    EXPECT_EQ(size_of(file), kTwoGiB + 4096);
}

}  // namespace
