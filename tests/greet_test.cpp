// The greeting programs, byte for byte.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "harness.h"

using harness::Options;

namespace {

// The name each program is started with, its executable's path, and the exact bytes it must write,
// CR LF included.
struct Program {
    const char* name;
    const char* path;
    std::string output;
};

const Program kPrograms[] = {
    {"greeta", GREETA_PATH, "Hello Quillmarsh\r\n"},
    {"greetb", GREETB_PATH, "Hello Quillmarsh\r\n"},
    {"greetc", GREETC_PATH, "Hello Quillmarsh\r\n\r\n"},
};

// The unread input checks that no program touches standard input whatever its arguments, including
// a help mark, format directives and a blank argument.
TEST(Greet, WritesItsGreetingWhateverTheArgumentsAndReadsNothing) {
    harness::TempDir dir;
    harness::write_file(dir / "input", "unread");
    for (const Program& p : kPrograms) {
        SCOPED_TRACE(p.name);
        for (std::vector<std::string> args :
             {std::vector<std::string>{p.name}, {p.name, "-h", "?", "%s%n", "x y"}}) {
            Options o;
            o.stdin_fd = harness::open_or_die(dir / "input", O_RDONLY);
            auto r = harness::run_program(p.path, args, o);
            // The child's standard input is a copy of this descriptor and shares its file offset,
            // so any read by the program would move it from 0.
            off_t offset = ::lseek(o.stdin_fd, 0, SEEK_CUR);
            ::close(o.stdin_fd);
            EXPECT_EQ(r.exit_code(), 0) << p.name;
            EXPECT_EQ(r.out, p.output) << p.name;
            EXPECT_EQ(r.err, "") << p.name;
            EXPECT_EQ(offset, 0) << p.name;
        }
    }
}

TEST(Greet, WritesTheSameBytesToAFile) {
    harness::TempDir dir;
    for (const Program& p : kPrograms) {
        SCOPED_TRACE(p.name);
        Options o;
        // Standard output is a regular file here instead of a pipe, and the bytes in it must be
        // the same as in the pipe.
        o.stdout_fd = harness::open_or_die(dir / p.name, O_WRONLY | O_CREAT | O_TRUNC);
        auto r = harness::run_program(p.path, {p.name}, o);
        ::close(o.stdout_fd);
        EXPECT_EQ(r.exit_code(), 0);
        EXPECT_EQ(harness::read_file(dir / p.name), p.output) << p.name;
    }
}

// A full device gives ENOSPC and a closed descriptor EBADF, each reported with status 1; a pipe
// with no reader must give status 0 and nothing on standard error.
TEST(GreetFault, AFailedWriteIsReportedButABrokenPipeIsNot) {
    SKIP_BESIDE_A_PRELOADED_LIBRARY();
    int full = harness::open_or_die("/dev/full", O_WRONLY);
    int broken[2];
    ASSERT_EQ(::pipe(broken), 0);
    ::close(broken[0]);
    // Each case is the descriptor to place on standard output, the exit status expected and the
    // error text expected in the message.
    struct {
        int stdout_fd;
        int status;
        const char* reason;  // null: nothing on standard error
    } cases[] = {
        {full, 1, std::strerror(ENOSPC)},
        {harness::kClosed, 1, std::strerror(EBADF)},
        {broken[1], 0, nullptr},
    };
    for (const Program& p : kPrograms) {
        SCOPED_TRACE(p.name);
        for (const auto& c : cases) {
            SCOPED_TRACE(c.reason ? c.reason : "a broken pipe");
            Options o;
            o.stdout_fd = c.stdout_fd;
            auto r = harness::run_program(p.path, {p.name}, o);
            // The message names the program and ends with two CR LF pairs; an empty string stands
            // for no message at all.
            std::string message = c.reason ? std::string("error(") + p.name +
                                                 "): Cannot write to standard output: " + c.reason +
                                                 ".\r\n\r\n"
                                           : "";
            EXPECT_EQ(r.exit_code(), c.status) << p.name;
            EXPECT_EQ(r.err, message) << p.name;
        }
    }
    ::close(full);
    ::close(broken[1]);
}

TEST(GreetFault, AFileSizeLimitIsReported) {
    harness::TempDir dir;
    for (const Program& p : kPrograms) {
        SCOPED_TRACE(p.name);
        std::string name = p.name;
        const char* path = p.path;
        Options o;
        o.stdout_fd = harness::open_or_die(dir / name, O_WRONLY | O_CREAT | O_TRUNC);
        // prepare runs in the child after the descriptors are placed and before exec, so the zero
        // soft and hard limits bind only the program.
        o.prepare = [] {
            rlimit none{0, 0};
            ::setrlimit(RLIMIT_FSIZE, &none);
        };
        auto r = harness::run_program(path, {name}, o);
        ::close(o.stdout_fd);
        // SIGXFSZ is at its default in the child, so this passes only if the program keeps the
        // signal from ending it and reports EFBIG instead.
        EXPECT_EQ(r.signal(), 0) << name;
        EXPECT_EQ(r.exit_code(), 1) << name;
        EXPECT_EQ(r.err, "error(" + name + "): Cannot write to standard output: " +
                             std::strerror(EFBIG) + ".\r\n\r\n");
    }
}

}  // namespace
