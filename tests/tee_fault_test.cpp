// tee against real faults: a file-size limit, a full disk, closed standard
// descriptors, read errors, its input as its output, non-blocking pipes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/epoll.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "expected.h"
#include "harness.h"
#include "programs.h"

using expected::crlf;
using harness::Options;
using harness::read_file;
using harness::TempDir;
using harness::write_file;
using programs::tee;

namespace {

constexpr int kLostExitCode = programs::status_of(-5);  // a copy lost data

std::string numbered_lines(int count) {
    std::string text;
    for (int i = 1; i <= count; ++i) text += std::to_string(i) + " and some more text\n";
    return text;
}

// In a child before it becomes the program: a system-call filter that
// answers `call` with `answer`, as a sandbox does.
void refuse_system_call(long call, int answer) {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(call), 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (answer & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{sizeof filter / sizeof filter[0], filter};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
        _exit(124);
    }
}

// The display must show the whole copy, with `message` once, at the start of
// a line.
void expect_whole_display_with(const std::string& display, const std::string& copy,
                               const std::string& message) {
    std::size_t at = display.find(message);
    ASSERT_NE(at, std::string::npos) << "no message: " << message;
    EXPECT_EQ(display.find(message, at + 1), std::string::npos) << "told twice";
    EXPECT_TRUE(at == 0 || display.compare(at - 2, 2, "\r\n") == 0) << "the message splits a line";
    std::string without = display;
    without.erase(at, message.size());
    EXPECT_TRUE(harness::same_text(without, copy)) << "the display copy is not whole";
}

TEST(TeeFault, AFileSizeLimitIsAFailedWriteNotADeadProcess) {
    TempDir dir;
    Options o;
    o.cwd = dir.path();
    o.input = numbered_lines(20000);
    o.prepare = [] {
        rlimit limit{8192, 8192};
        ::setrlimit(RLIMIT_FSIZE, &limit);
    };
    auto r = tee({"out.lst"}, o);
    EXPECT_EQ(r.signal(), 0);
    EXPECT_EQ(r.exit_code(), kLostExitCode);
    std::string copy = crlf(o.input);
    expect_whole_display_with(r.err, copy,
                              crlf("error(tee): Cannot write to out.lst: " +
                                   std::string(std::strerror(EFBIG)) + ".\n\n"));
    EXPECT_EQ(read_file(dir / "out.lst"), copy.substr(0, 8192));
}

TEST(TeeFault, AFullDiskIsReportedOnceWithTheDisplayWhole) {
    TempDir dir;
    std::string disk = dir / "disk";
    ASSERT_EQ(::mkdir(disk.c_str(), 0755), 0);
    if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=64k") != 0) {
        GTEST_SKIP() << "cannot mount a small tmpfs here (" << std::strerror(errno)
                     << "); this test needs root";
    }
    Options o;
    o.cwd = disk;
    o.input = numbered_lines(20000);
    auto r = tee({"out.lst"}, o);
    std::string on_disk = read_file(disk + "/out.lst");
    ::umount(disk.c_str());
    std::string copy = crlf(o.input);
    EXPECT_EQ(r.exit_code(), kLostExitCode);
    expect_whole_display_with(r.err, copy,
                              crlf("error(tee): Cannot write to out.lst: " +
                                   std::string(std::strerror(ENOSPC)) + ".\n\n"));
    EXPECT_GT(on_disk.size(), 0u);
    EXPECT_EQ(on_disk, copy.substr(0, on_disk.size()));
}

TEST(TeeFault, AFailureSeenAtTheEndIsToldOnALineOfItsOwn) {
    TempDir dir;
    write_file(dir / "readonly", "");
    Options o;
    o.input = "one\ntwo";
    o.stdout_fd = harness::open_or_die(dir / "readonly", O_RDONLY);
    auto r = tee({}, o);
    ::close(o.stdout_fd);
    EXPECT_EQ(r.exit_code(), kLostExitCode);
    EXPECT_EQ(r.err, crlf("one\ntwo\nerror(tee): Cannot write to standard output: " +
                          std::string(std::strerror(EBADF)) + ".\n\n"));
}

TEST(TeeFault, AClosedDisplayNeverSendsTheDisplayCopyIntoTheFile) {
    SKIP_BESIDE_A_PRELOADED_LIBRARY();
    TempDir dir;
    Options o;
    o.cwd = dir.path();
    o.input = "one\ntwo\n";
    o.stderr_fd = harness::kClosed;
    auto r = tee({"out.lst"}, o);
    EXPECT_EQ(r.exit_code(), kLostExitCode);
    EXPECT_EQ(read_file(dir / "out.lst"), "one\r\ntwo\r\n");
}

TEST(TeeFault, AClosedInputIsAReadErrorAndTheFileIsNotCopiedIntoItself) {
    SKIP_BESIDE_A_PRELOADED_LIBRARY();
    SKIP_UNDER_EMULATOR(
        "the kernel hands the emulator its program on the lowest free "
        "descriptor, so standard input is never closed");
    TempDir dir;
    write_file(dir / "app.lst", "kept\r\n");
    Options o;
    o.cwd = dir.path();
    o.stdin_fd = harness::kClosed;
    auto r = tee({"app.lst", "-a"}, o);
    EXPECT_EQ(r.exit_code(), kLostExitCode);
    EXPECT_EQ(read_file(dir / "app.lst"), "kept\r\n");
    EXPECT_EQ(r.err, crlf("error(tee): Cannot read standard input: " +
                          std::string(std::strerror(EBADF)) + ".\n\n"));
}

TEST(TeeFault, AReadErrorEndsTheCopyWithBothCopiesWrittenAndIsTold) {
    TempDir dir;
    Options o;
    o.stdin_fd = harness::open_or_die(dir.path(), O_RDONLY | O_DIRECTORY);
    auto r = tee({}, o);
    ::close(o.stdin_fd);
    EXPECT_EQ(r.exit_code(), kLostExitCode);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, crlf("error(tee): Cannot read standard input: " +
                          std::string(std::strerror(EISDIR)) + ".\n\n"));
}

// A connection reset after a partial last line: the copies hold what came,
// and the message starts a line of its own.
TEST(TeeFault, AReadErrorAfterAPartialLineIsToldOnALineOfItsOwn) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    ASSERT_EQ(::write(sv[0], "one\ntwo", 7), 7);
    // Data left unread on the end that closes resets the connection: the
    // reader gets what was sent, then ECONNRESET.
    ASSERT_EQ(::write(sv[1], "x", 1), 1);
    ::close(sv[0]);
    Options o;
    o.stdin_fd = sv[1];
    auto r = tee({}, o);
    ::close(sv[1]);
    EXPECT_EQ(r.exit_code(), kLostExitCode);
    EXPECT_EQ(r.out, "one\r\ntwo");
    EXPECT_EQ(r.err, crlf("one\ntwo\nerror(tee): Cannot read standard input: " +
                          std::string(std::strerror(ECONNRESET)) + ".\n\n"));
}

TEST(TeeFault, TheInputIsRefusedAsItsOwnOutputBeforeAnythingChanges) {
    TempDir dir;
    const std::string content = "line one\r\nline two\r\n";
    const std::string message =
        "error(tee): Cannot open output file F: Same file as standard input.\n\n";
    for (std::vector<std::string> args : {std::vector<std::string>{"F"}, {"F", "-a"}}) {
        SCOPED_TRACE(::testing::PrintToString(args));
        write_file(dir / "F", content);
        Options o;
        o.cwd = dir.path();
        o.stdin_fd = harness::open_or_die(dir / "F", O_RDONLY);
        auto r = tee(args, o);
        ::close(o.stdin_fd);
        EXPECT_EQ(r.exit_code(), kLostExitCode) << args.size();
        EXPECT_EQ(read_file(dir / "F"), content) << args.size();
        EXPECT_EQ(r.err, crlf(message) + content) << args.size();
    }
    // A pipe that feeds standard input is refused the same way.
    Options o;
    o.input = "x\n";
    auto r = tee({"/dev/stdin"}, o);
    EXPECT_EQ(r.exit_code(), kLostExitCode);
    EXPECT_EQ(r.err, crlf("error(tee): Cannot open output file /dev/stdin: Same file as standard "
                          "input.\n\nx\n"));
}

// Standard output or the display on the very file that standard input reads
// would grow it until the disk is full: refused before anything is read.
TEST(TeeFault, AStandardStreamOnTheInputsOwnFileIsRefusedBeforeAnythingIsRead) {
    const std::string content = "line one\r\nline two\r\n";
    const std::string refused = " Same file as standard input.\n\n";
    const std::string output = crlf("error(tee): Cannot write to standard output:" + refused);
    const std::string display = crlf("error(tee): Cannot write to the display:" + refused);
    struct {
        const char* what;
        bool on_output, on_display;
        int flags;
    } cases[] = {
        {"tee <F >>F", true, false, O_WRONLY | O_APPEND},
        {"tee <F 1<>F", true, false, O_RDWR},
        {"tee <F 2>>F", false, true, O_WRONLY | O_APPEND},
        {"tee <F >>F 2>>F", true, true, O_WRONLY | O_APPEND},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        write_file(dir / "F", content);
        Options o;
        o.stdin_fd = harness::open_or_die(dir / "F", O_RDONLY);
        int same = harness::open_or_die(dir / "F", c.flags);
        if (c.on_output) o.stdout_fd = same;
        if (c.on_display) o.stderr_fd = same;
        auto r = tee({}, o);
        ::close(o.stdin_fd);
        ::close(same);
        EXPECT_EQ(r.exit_code(), kLostExitCode) << c.what;
        if (c.on_output && c.on_display) {
            // Both messages reach the display, standard output's first, and
            // neither copy takes anything.
            EXPECT_EQ(read_file(dir / "F"), content + output + display) << c.what;
        } else if (c.on_display) {
            // The message is the one thing written to the display, before the
            // input was read; the second copy takes the file as it then is.
            EXPECT_EQ(read_file(dir / "F"), content + display) << c.what;
            EXPECT_EQ(r.out, content + display) << c.what;
        } else {
            EXPECT_EQ(read_file(dir / "F"), content) << c.what;
            EXPECT_EQ(r.err, output + content) << c.what;
        }
    }
}

// With a file named, standard output takes no copy and is not looked at,
// even where it is the very file that standard input reads.
TEST(TeeFault, WithAFileNamedStandardOutputIsNotLookedAt) {
    TempDir dir;
    const std::string content = "line one\r\nline two\r\n";
    write_file(dir / "X", content);
    Options o;
    o.cwd = dir.path();
    o.stdin_fd = harness::open_or_die(dir / "X", O_RDONLY);
    o.stdout_fd = harness::open_or_die(dir / "X", O_RDWR);
    auto r = tee({"F"}, o);
    ::close(o.stdin_fd);
    ::close(o.stdout_fd);
    EXPECT_EQ(r.exit_code(), 0);
    EXPECT_EQ(r.err, content);
    EXPECT_EQ(read_file(dir / "F"), content);
    EXPECT_EQ(read_file(dir / "X"), content);
}

// What a refused open must leave: an existing file as it was, its final
// Ctrl-Z included, no new file, and no target made for a dangling link.
struct Target {
    const char* what;
    std::vector<std::string> args;
    enum Kind { kNew, kExisting, kDanglingLink } kind;
};
const Target kTargets[] = {
    {"a new name", {"NEW"}, Target::kNew},
    {"an existing file", {"F"}, Target::kExisting},
    {"an existing file with -a", {"F", "-a"}, Target::kExisting},
    {"a dangling link", {"link.lst"}, Target::kDanglingLink},
    {"a dangling link with -a", {"link.lst", "-a"}, Target::kDanglingLink},
};
const std::string kKept = "kept\r\n\x1a";

void prepare(const TempDir& dir, const Target& t) {
    if (t.kind == Target::kExisting) write_file(dir / t.args[0], kKept);
    if (t.kind == Target::kDanglingLink) {
        ASSERT_EQ(::symlink("target.lst", (dir / t.args[0]).c_str()), 0);
    }
}

void expect_untouched(const TempDir& dir, const Target& t) {
    std::string name = dir / t.args[0];
    switch (t.kind) {
        case Target::kExisting:
            EXPECT_EQ(read_file(name), kKept) << t.what;
            break;
        case Target::kNew:
            EXPECT_FALSE(harness::exists(name)) << t.what << " was left behind";
            break;
        case Target::kDanglingLink:
            EXPECT_FALSE(harness::exists(dir / "target.lst")) << t.what << ": its target was made";
            break;
    }
}

// The address sanitizer's runtime itself needs descriptors and a vast
// address space: under these limits it never gets as far as tee.
#if defined(__SANITIZE_ADDRESS__)
#define SKIP_UNDER_ADDRESS_SANITIZER() \
    GTEST_SKIP() << "the address sanitizer's runtime cannot start under this limit"
#else
#define SKIP_UNDER_ADDRESS_SANITIZER() static_cast<void>(0)
#endif

TEST(TeeFault, NoDescriptorAboveTheStandardOnesRefusesTheOpenAndChangesNothing) {
    SKIP_BESIDE_A_PRELOADED_LIBRARY();
    SKIP_UNDER_ADDRESS_SANITIZER();
    for (const Target& t : kTargets) {
        SCOPED_TRACE(t.what);
        TempDir dir;
        prepare(dir, t);
        Options o;
        o.cwd = dir.path();
        o.input = "text\n";
        o.stdout_fd = harness::kClosed;  // the lowest free descriptor is 1
        o.prepare = [] {
            rlimit three{3, 3};
            ::setrlimit(RLIMIT_NOFILE, &three);
        };
        auto r = tee(t.args, o);
        EXPECT_EQ(r.exit_code(), kLostExitCode) << t.what;
        EXPECT_EQ(r.err, crlf("error(tee): Cannot open output file " + t.args[0] + ": " +
                              std::strerror(EMFILE) + ".\n\ntext\n"))
            << t.what;
        expect_untouched(dir, t);
    }
}

// tee's address space when it waits for input with its file open, in bytes.
std::size_t address_space_of_a_waiting_run(const TempDir& dir) {
    Options o;
    o.cwd = dir.path();
    harness::Running run(o, programs::exec_tee({"measured.lst"}));
    std::string status_file = "/proc/" + std::to_string(run.pid()) + "/status";
    harness::eventually([&] { return harness::exists(dir / "measured.lst"); });
    std::size_t kib = 0;
    std::string status = read_file(status_file);
    std::size_t at = status.find("VmSize:");
    if (at != std::string::npos) kib = std::stoul(status.substr(at + 7));
    run.collect();
    return kib * 1024;
}

// The limit is lowered page by page below what a waiting run takes, through
// the point where the stream's memory can no longer be had, to where the
// program cannot even start. Whatever refuses the run, the file must be as
// it was.
TEST(TeeFault, NoMemoryForTheStreamRefusesTheOpenAndChangesNothing) {
    SKIP_BESIDE_A_PRELOADED_LIBRARY();
    SKIP_UNDER_ADDRESS_SANITIZER();
    SKIP_UNDER_EMULATOR(
        "the emulator's own address space dwarfs the program's, so no "
        "address-space limit can be set for tee's stream alone");
    TempDir scratch;
    std::size_t waiting = address_space_of_a_waiting_run(scratch);
    ASSERT_GT(waiting, 0u);
    const std::string refusal = crlf("error(tee): Cannot open output file ");
    const std::string no_memory = std::string(": ") + std::strerror(ENOMEM) + ".";
    for (const Target& t : kTargets) {
        SCOPED_TRACE(t.what);
        int refused = 0;
        for (std::size_t limit = waiting; limit + (512 << 10) > waiting; limit -= 4096) {
            TempDir dir;
            prepare(dir, t);
            Options o;
            o.cwd = dir.path();
            o.input = "text\n";
            o.prepare = [limit] {
                rlimit space{limit, limit};
                ::setrlimit(RLIMIT_AS, &space);
            };
            auto r = tee(t.args, o);
            bool copied = r.exit_code() == 0 && r.err == "text\r\n";
            if (copied) {
                EXPECT_EQ(read_file(dir / t.args[0]),
                          (t.kind == Target::kExisting && t.args.size() == 2 ? "kept\r\n" : "") +
                              std::string("text\r\n"));
                continue;
            }
            if (r.err.rfind(refusal + t.args[0] + no_memory, 0) == 0) ++refused;
            expect_untouched(dir, t);
        }
        EXPECT_GT(refused, 0) << t.what << ": no limit let tee start but refused its stream";
    }
}

// Run A makes the new file, and stops just before it locks it; run B opens
// the file that now exists, locks it and copies into it. A is refused, and
// must leave B's file alone.
TEST(TeeFault, ARefusedRunLeavesTheFileThatAnotherRunTookFromIt) {
    for (std::vector<std::string> args : {std::vector<std::string>{"c.lst"}, {"c.lst", "-a"}}) {
        SCOPED_TRACE(::testing::PrintToString(args));
        TempDir dir;
        Options a_options;
        a_options.cwd = dir.path();
        programs::at_unlucky_moment(a_options, "before-lock", SIGSTOP);
        harness::Running a(a_options, programs::exec_tee(args));
        ASSERT_TRUE(harness::eventually([&] { return harness::is_stopped(a.pid()); }));
        ASSERT_TRUE(harness::exists(dir / "c.lst"));
        Options b_options;
        b_options.cwd = dir.path();
        harness::Running b(b_options, programs::exec_tee(args));
        b.feed("from B\n");
        ASSERT_TRUE(b.await([&] { return b.err() == "from B\r\n"; }));  // B holds the lock
        a.signal(SIGCONT);
        auto refused = a.collect();
        EXPECT_EQ(refused.exit_code(), kLostExitCode);
        EXPECT_EQ(
            refused.err,
            crlf("error(tee): Cannot open output file c.lst: In use by another program.\n\n"));
        auto copied = b.collect();
        EXPECT_EQ(copied.exit_code(), 0);
        ASSERT_TRUE(harness::exists(dir / "c.lst")) << "the refused run removed B's file";
        EXPECT_EQ(read_file(dir / "c.lst"), "from B\r\n");
    }
}

// A folder deeper than the longest path the system gives (PATH_MAX): no
// full path can be had for a name in it, which is refused as too long, and
// nothing is made.
TEST(TeeFault, InAFolderDeeperThanTheLongestPathANameIsRefusedAsTooLong) {
    TempDir dir;
    const std::string part(200, 'd');
    // Each folder held open, so that the deep ones can be reached again.
    std::vector<int> folders{harness::open_or_die(dir.path(), O_RDONLY | O_DIRECTORY)};
    std::size_t length = dir.path().size();
    for (; length <= PATH_MAX; length += 1 + part.size()) {
        ASSERT_EQ(::mkdirat(folders.back(), part.c_str(), 0700), 0);
        folders.push_back(
            ::openat(folders.back(), part.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_GE(folders.back(), 0);
    }
    Options o;
    o.input = "text\n";
    const int depth = static_cast<int>(folders.size()) - 1;
    o.prepare = [&] {
        if (::chdir(dir.path().c_str()) != 0) _exit(126);
        for (int i = 0; i < depth; ++i) {
            if (::chdir(part.c_str()) != 0) _exit(126);
        }
    };
    auto r = tee({"F"}, o);
    EXPECT_EQ(r.exit_code(), kLostExitCode);
    EXPECT_EQ(r.err, crlf("error(tee): Cannot open output file F: " +
                          std::string(std::strerror(ENAMETOOLONG)) + ".\n\ntext\n"));
    EXPECT_NE(::faccessat(folders.back(), "F", F_OK, 0), 0) << "the file was made";
    // No path can name the deepest folders: each goes through its parent.
    for (std::size_t i = folders.size() - 1; i > 0; --i) {
        ::close(folders[i]);
        ::unlinkat(folders[i - 1], part.c_str(), AT_REMOVEDIR);
    }
    ::close(folders[0]);
}

// Sources that no read can take (a read answers EINVAL): the copy ends at
// once with the read's reason, whether an interrupt may end the input (the
// guarded wait) or all three interrupts are ignored (plain reads).
TEST(TeeFault, ASourceThatCannotBeReadIsReportedAtOnce) {
    int listening = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_EQ(::bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof(sa_family_t)), 0);
    ASSERT_EQ(::listen(listening, 1), 0);
    struct {
        const char* what;
        int fd;
    } sources[] = {
        {"an epoll descriptor", ::epoll_create1(EPOLL_CLOEXEC)},
        {"a listening socket", listening},
        {"a process's descriptor", static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0))},
    };
    const std::string message = crlf(
        "error(tee): Cannot read standard input: " + std::string(std::strerror(EINVAL)) + ".\n\n");
    for (bool ignored : {false, true}) {
        for (const auto& source : sources) {
            SCOPED_TRACE(std::string(source.what) + (ignored ? ", interrupts ignored" : ""));
            ASSERT_GE(source.fd, 0) << std::strerror(errno);
            Options o;
            o.stdin_fd = source.fd;
            if (ignored) {
                o.prepare = [] {
                    for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::signal(sig, SIG_IGN);
                };
            }
            harness::Running run(o, programs::exec_tee({}));
            ASSERT_TRUE(run.ended_within(30)) << "tee waits for input that never comes";
            auto r = run.collect();
            EXPECT_EQ(r.exit_code(), kLostExitCode);
            EXPECT_EQ(r.err, message);
        }
    }
    for (const auto& source : sources) ::close(source.fd);
}

// A system-call filter that refuses the read that never waits, as a sandbox
// does with a call it does not know: the copy takes the guarded wait and
// loses nothing, whatever the filter answers.
TEST(TeeFault, ASandboxThatRefusesTheQuickReadLosesNothing) {
    SKIP_UNDER_EMULATOR("the emulator refuses system-call filters, which it cannot translate");
    for (int answer : {EPERM, EINVAL, ENOSYS, EACCES}) {
        SCOPED_TRACE(std::strerror(answer));
        Options o;
        o.input = numbered_lines(3000);
        o.prepare = [answer] { refuse_system_call(SYS_preadv2, answer); };
        auto r = tee({}, o);
        EXPECT_EQ(r.exit_code(), 0);
        EXPECT_TRUE(harness::same_text(r.out, crlf(o.input)));
        EXPECT_TRUE(harness::same_text(r.err, crlf(o.input)));
    }
}

// The program that copies a character at a time needs one descriptor for
// its file; so does tee. With standard output or error closed, the file
// still never takes their place.
TEST(TeeFault, OneDescriptorAboveTheStandardOnesIsEnough) {
    SKIP_BESIDE_A_PRELOADED_LIBRARY();
    SKIP_UNDER_ADDRESS_SANITIZER();
    SKIP_UNDER_EMULATOR("the emulator holds descriptors of its own");
    struct {
        const char* what;
        int stdout_fd;
        int stderr_fd;
        std::string display;
        int status;  // a closed display is a failed copy
    } cases[] = {
        {"all three open", harness::kCapture, harness::kCapture, "text\r\n", 0},
        {"standard output closed", harness::kClosed, harness::kCapture, "text\r\n", 0},
        {"standard output and error closed", harness::kClosed, harness::kClosed, "", kLostExitCode},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        Options o;
        o.cwd = dir.path();
        o.stdout_fd = c.stdout_fd;
        o.stderr_fd = c.stderr_fd;
        o.prepare = [] {
            rlimit four{4, 4};
            ::setrlimit(RLIMIT_NOFILE, &four);
        };
        harness::Running run(o, programs::exec_tee({"out.lst"}));
        ASSERT_TRUE(run.await([&] { return harness::exists(dir / "out.lst"); }));
        ASSERT_TRUE(run.await([&] { return run.waits_for_input(); }));
        for (int standard : {1, 2}) {
            EXPECT_NE(harness::link_of(run.pid(), standard), dir / "out.lst")
                << "the file took descriptor " << standard;
        }
        run.feed("text\n");
        auto r = run.collect();
        EXPECT_EQ(r.exit_code(), c.status);
        EXPECT_EQ(r.err, c.display);
        EXPECT_EQ(read_file(dir / "out.lst"), "text\r\n");
    }
}

// The records of a sequenced-packet socket: one after a lone CR, and one
// longer than any read, which is no silent cut but a read failure.
TEST(TeeFault, NoByteOfARecordIsLost) {
    const std::string full(4096, 'y');
    const std::string longer(70000, 'z');
    struct {
        const char* what;
        std::vector<std::string> records;
        std::string copied;
        int status;
        std::string told;
    } cases[] = {
        {"4096 bytes after a lone CR", {"x\r", full}, "x\r" + full, 0, ""},
        {"a record longer than a read",
         {"x\n", longer, "after\n"},
         "x\r\n",
         kLostExitCode,
         "error(tee): Cannot read standard input: " + std::string(std::strerror(EMSGSIZE)) +
             ".\r\n\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        int sv[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
        for (const std::string& record : c.records) {
            ASSERT_EQ(::send(sv[0], record.data(), record.size(), 0), ssize_t(record.size()));
        }
        ::close(sv[0]);
        Options o;
        o.stdin_fd = sv[1];
        auto r = tee({}, o);
        ::close(sv[1]);
        EXPECT_EQ(r.exit_code(), c.status);
        EXPECT_TRUE(harness::same_text(r.out, c.copied));
        EXPECT_TRUE(harness::same_text(r.err, c.copied + c.told));
    }
}

TEST(TeeFault, NonBlockingPipesOnBothSidesLoseNothing) {
    Options o;
    o.input = numbered_lines(30000);
    o.prepare = [] {
        ::fcntl(0, F_SETFL, O_NONBLOCK);
        ::fcntl(1, F_SETFL, O_NONBLOCK);
        ::fcntl(2, F_SETFL, O_NONBLOCK);
    };
    auto r = tee({}, o);
    EXPECT_EQ(r.exit_code(), 0);
    EXPECT_TRUE(harness::same_text(r.out, crlf(o.input)));
    EXPECT_TRUE(harness::same_text(r.err, crlf(o.input)));
}

}  // namespace
