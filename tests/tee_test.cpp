// tee as its users meet it: the built program, run with real descriptors.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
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
using programs::status_of;
using programs::tee;

namespace {

// Builds the echo of a command line that precedes every help text: "tee ", then each argument
// followed by one space, then two line ends. For {"-h"} it gives "tee -h \n\n", and for no
// arguments "tee \n\n".
std::string echo(const std::vector<std::string>& args) {
    std::string text = "tee ";
    for (const std::string& a : args) text += a + " ";
    return text + "\n\n";
}

const std::string kHelp = expected::help();
const std::string kTooMany = "error(tee): You have supplied too many parameters.\n\n";
const std::string kMustSupply =
    "error(tee): You must supply an output filename, if you wish to use an option.\n\n";
// The option appears in the message exactly as given, so "100%s%n" and the empty string must come
// back as they were passed.
std::string invalid_option(const std::string& option) {
    return "error(tee): Invalid option " + option + ".\n\n";
}

// The size is checked both before and after crlf, so a change to the help's words or to its line
// ends fails here rather than in every dispatch row.
TEST(TeeHelp, IsFifteenLinesOf1170CharactersOnStandardErrorOnly) {
    ASSERT_EQ(kHelp.size(), 1170u);
    auto r = tee({"-h"});
    EXPECT_EQ(r.exit_code(), 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, crlf(echo({"-h"}) + kHelp));
    EXPECT_EQ(crlf(kHelp).size(), 1187u);
}

// Each row's status goes through status_of. before_echo is shown ahead of the echoed command line,
// after_echo between it and the help, and the help always ends the display.
TEST(TeeDispatch, WrongCommandLinesAndHelpRequests) {
    struct Row {
        std::vector<std::string> args;
        int status;
        std::string before_echo, after_echo;
    } rows[] = {
        {{"a", "b", "c"}, -2, kTooMany, ""},
        {{"-h", "-a", "c"}, -2, kTooMany, ""},
        {{"-h"}, 1, "", ""},
        {{"-H", "x"}, 1, "", ""},
        {{"-?"}, 1, "", ""},
        {{"-help"}, 1, "", ""},
        {{"-hx", "-a"}, 1, "", ""},
        {{"?"}, 1, "", ""},
        {{"?x", "y"}, 1, "", ""},
        {{"-"}, -4, "", kMustSupply},
        {{"-a"}, -4, "", kMustSupply},
        {{"-a", "file"}, -4, "", kMustSupply},
        {{"-x"}, -4, "", kMustSupply},
        // Echoed as the argument and a space: 1023, 1024 and 1025 characters.
        {{"-x" + std::string(1020, 'y')}, -4, "", kMustSupply},
        {{"-x" + std::string(1021, 'y')}, -4, "", kMustSupply},
        {{"-x" + std::string(1022, 'y')}, -4, "", kMustSupply},
        {{"file", "-A"}, -3, "", invalid_option("-A")},
        {{"file", "xa"}, -3, "", invalid_option("xa")},
        {{"file", "a"}, -3, "", invalid_option("a")},
        {{"file", "-h"}, -3, "", invalid_option("-h")},
        {{"file", "-"}, -3, "", invalid_option("-")},
        {{"file", "100%s%n"}, -3, "", invalid_option("100%s%n")},
        {{"file", ""}, -3, "", invalid_option("")},
    };
    // The input is never meant to be read: its read position, checked after each run, must still
    // be 0.
    TempDir dir;
    write_file(dir / "input", "never read\n");
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::PrintToString(row.args));
        Options o;
        o.cwd = dir.path();
        // A fresh descriptor per row, so each row's offset starts at 0 and is not shared with the
        // previous run.
        o.stdin_fd = harness::open_or_die(dir / "input", O_RDONLY);
        auto r = tee(row.args, o);
        off_t offset = ::lseek(o.stdin_fd, 0, SEEK_CUR);
        ::close(o.stdin_fd);
        EXPECT_EQ(r.exit_code(), status_of(row.status));
        EXPECT_EQ(r.err, crlf(row.before_echo + echo(row.args) + row.after_echo + kHelp));
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(offset, 0) << "standard input was read";
        // Only "input" may stay in the directory; any file that a wrong command line made would
        // raise the count past 1.
        std::size_t entries = 0;
        for (auto& e : std::filesystem::directory_iterator(dir.path()))
            entries += !e.is_directory();
        EXPECT_EQ(entries, 1u) << "a file was created";
    }
}

// With no file named, standard output is the second copy. A lone LF becomes CR LF, while an
// existing CR LF, a lone CR and the bytes 0xff, NUL and 0x01 pass unchanged. The string
// constructor is given length 3 so that the NUL is kept.
TEST(TeeCopy, WithoutAFileBothCopiesGetEveryCharacter) {
    std::string input = "one\ntwo\r\nthree\rfour";
    input += std::string("\xff\0\x01", 3);
    Options o;
    o.input = input;
    auto r = tee({}, o);
    std::string shown = "one\r\ntwo\r\nthree\rfour" + std::string("\xff\0\x01", 3);
    EXPECT_EQ(r.exit_code(), 0);
    EXPECT_EQ(r.out, shown);
    EXPECT_EQ(r.err, shown);
}

// 20000 numbered lines make an input of many blocks; each copy must equal the whole converted
// input, so a lost or repeated block shows.
TEST(TeeCopy, ManyBlocksArriveWhole) {
    std::string input;
    for (int i = 0; i < 20000; ++i) input += "line " + std::to_string(i) + "\n";
    Options o;
    o.input = input;
    auto r = tee({}, o);
    EXPECT_EQ(r.exit_code(), 0);
    EXPECT_EQ(r.out, crlf(input));
    EXPECT_EQ(r.err, crlf(input));
}

// The steps share one directory and run in order, each building on the file the step before left.
// The first must cut the longer old content, "-a" and "-abc" both append, and an empty input
// without "-a" leaves an empty file.
TEST(TeeCopy, ToAFileThatIsReplacedOrAppendedTo) {
    TempDir dir;
    std::string file = dir / "out.lst";
    write_file(file, "an old content that is longer than the new one\n");
    Options o;
    o.cwd = dir.path();
    struct Step {
        std::vector<std::string> args;
        std::string input, file_after;
    } steps[] = {
        {{"out.lst"}, "first\n", "first\r\n"},
        {{"out.lst", "-a"}, "second\n", "first\r\nsecond\r\n"},
        {{"out.lst", "-abc"}, "third", "first\r\nsecond\r\nthird"},
        {{"out.lst"}, "", ""},
        {{"new.lst", "-a"}, "x\n", "x\r\n"},
        // Only a first character '-' or '?' makes an option or a help request.
        {{"xh"}, "y\n", "y\r\n"},
        {{"h?"}, "z\n", "z\r\n"},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(::testing::PrintToString(s.args));
        o.input = s.input;
        auto r = tee(s.args, o);
        EXPECT_EQ(r.exit_code(), 0);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, crlf(s.input));
        EXPECT_EQ(read_file(dir / s.args[0]), s.file_after);
    }
}

// A link to a name that does not exist yet: its target is made, as any
// program would make it, and the link stays.
TEST(TeeCopy, ThroughADanglingLinkItsTargetIsMade) {
    // Both the replacing and the appending mode go through the same dangling link.
    for (std::vector<std::string> args :
         {std::vector<std::string>{"link.lst"}, {"link.lst", "-a"}}) {
        SCOPED_TRACE(::testing::PrintToString(args));
        TempDir dir;
        ASSERT_EQ(::symlink("target.lst", (dir / "link.lst").c_str()), 0);
        Options o;
        o.cwd = dir.path();
        o.input = "x\n";
        auto r = tee(args, o);
        EXPECT_EQ(r.exit_code(), 0);
        EXPECT_EQ(read_file(dir / "target.lst"), "x\r\n");
        // lstat inspects the link itself, so a link replaced by a regular file would fail S_ISLNK.
        struct stat st;
        EXPECT_EQ(::lstat((dir / "link.lst").c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode));
    }
}

// The first run has no input and only appends, yet the final Ctrl-Z must already be gone. The
// second run then appends right after the CR LF.
TEST(TeeCopy, AppendingToAFileThatEndsInCtrlZDropsIt) {
    TempDir dir;
    write_file(dir / "f", "old\r\n\x1a");
    Options o;
    o.cwd = dir.path();
    tee({"f", "-a"}, o);
    EXPECT_EQ(read_file(dir / "f"), "old\r\n");
    o.input = "new\n";
    tee({"f", "-a"}, o);
    EXPECT_EQ(read_file(dir / "f"), "old\r\nnew\r\n");
}

// From a pipe, Ctrl-Z ends the text and nothing after it is copied, not even a line end. From a
// file, a Ctrl-Z in the middle is data and the following LF is still converted, while a Ctrl-Z as
// the last byte is dropped.
TEST(TeeCopy, CtrlZEndsAPipeButOnlyEndsAFileAsItsLastByte) {
    TempDir dir;
    struct {
        std::string input;
        bool from_file;
        std::string copied;
    } cases[] = {
        {"ab\x1a"
         "cd\n",
         false, "ab"},
        {"ab\x1a"
         "cd\n",
         true,
         "ab\x1a"
         "cd\r\n"},
        {"ab\n\x1a", true, "ab\r\n"},
        {"ab\r\n", false, "ab\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.input) +
                     (c.from_file ? " from a file" : " from a pipe"));
        Options o;
        if (c.from_file) {
            write_file(dir / "in", c.input);
            o.stdin_fd = harness::open_or_die(dir / "in", O_RDONLY);
        } else {
            o.input = c.input;
        }
        auto r = tee({}, o);
        if (c.from_file) ::close(o.stdin_fd);
        EXPECT_EQ(r.out, c.copied) << c.from_file;
        EXPECT_EQ(r.err, c.copied) << c.from_file;
    }
}

// The exclusive flock held here makes "held" count as in use for both modes. Its content must
// still be "keep" afterwards, neither cut nor appended to.
TEST(TeeFault, AFileThatCannotBeOpenedIsReportedAndTheDisplayCopyGoesOn) {
    TempDir dir;
    write_file(dir / "held", "keep");
    int holder = harness::open_or_die(dir / "held", O_RDONLY);
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);
    struct {
        std::vector<std::string> args;
        std::string reason;
    } cases[] = {
        {{"missing/out.lst"}, std::strerror(ENOENT)},
        {{"held"}, "In use by another program"},
        {{"held", "-a"}, "In use by another program"},
        {{" ,odd "}, std::strerror(EINVAL)},
        {{""}, std::strerror(EINVAL)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        Options o;
        o.cwd = dir.path();
        o.input = "text\n";
        auto r = tee(c.args, o);
        EXPECT_EQ(r.exit_code(), status_of(-5));
        EXPECT_EQ(r.out, "");
        // crlf covers the whole expected display, so the message's two line ends become CR LF as
        // well as the copied "text\n".
        EXPECT_EQ(r.err, crlf("error(tee): Cannot open output file " + c.args[0] + ": " + c.reason +
                              ".\n\ntext\n"));
    }
    ::close(holder);
    EXPECT_EQ(read_file(dir / "held"), "keep");
}

// Every expected display holds the error once, even where the second copy fails on each line after
// the first.
TEST(TeeFault, AFailedSecondCopyIsReportedOnceAndTheCopyGoesOn) {
    SKIP_BESIDE_A_PRELOADED_LIBRARY();
    TempDir dir;
    write_file(dir / "readonly", "");
    // Both descriptors are opened once, shared by all cases and closed after the loop.
    int full = harness::open_or_die("/dev/full", O_WRONLY);
    int readonly = harness::open_or_die(dir / "readonly", O_RDONLY);
    const std::string input = "one\ntwo\n";
    const std::string no_space = std::strerror(ENOSPC);
    struct {
        const char* what;
        std::vector<std::string> args;
        int stdout_fd;
        std::string err;
    } cases[] = {
        // Character devices are written at each line end: the failure shows at once.
        {"file",
         {"/dev/full"},
         harness::kCapture,
         "one\nerror(tee): Cannot write to /dev/full: " + no_space + ".\n\ntwo\n"},
        {"standard output",
         {},
         full,
         "one\nerror(tee): Cannot write to standard output: " + no_space + ".\n\ntwo\n"},
        // A regular file is written at the end: the failure shows after the copy.
        {"at the end",
         {},
         readonly,
         "one\ntwo\nerror(tee): Cannot write to standard output: " +
             std::string(std::strerror(EBADF)) + ".\n\n"},
        {"closed",
         {},
         harness::kClosed,
         "one\ntwo\nerror(tee): Cannot write to standard output: " +
             std::string(std::strerror(EBADF)) + ".\n\n"},
    };
    // stdout_fd is either a real descriptor or one of harness's kCapture and kClosed markers, as
    // the cases set it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Options o;
        o.input = input;
        o.stdout_fd = c.stdout_fd;
        auto r = tee(c.args, o);
        EXPECT_EQ(r.exit_code(), status_of(-5)) << c.what;
        EXPECT_EQ(r.err, crlf(c.err)) << c.what;
    }
    ::close(full);
    ::close(readonly);
}

// A display on /dev/full loses its copy, but standard output still gets every converted line; only
// the exit status tells of the failure.
TEST(TeeFault, AFailedDisplayCopyChangesOnlyTheStatus) {
    int full = harness::open_or_die("/dev/full", O_WRONLY);
    Options o;
    o.input = "one\ntwo\n";
    o.stderr_fd = full;
    auto r = tee({}, o);
    ::close(full);
    EXPECT_EQ(r.exit_code(), status_of(-5));
    EXPECT_EQ(r.out, "one\r\ntwo\r\n");
}

// The read end is closed before tee runs, so every write to the other end finds no reader. The run
// must still end with status 0 and the other copy must arrive whole. The input holds no LF, so
// that copy equals the input unchanged.
TEST(TeeFault, AReaderThatHasGoneIsNoFailure) {
    const std::string input(100000, 'x');
    for (bool display_gone : {false, true}) {
        SCOPED_TRACE(display_gone ? "the display gone" : "standard output gone");
        int fds[2];
        // A new pipe for each case, since its write end is closed after the run.
        ASSERT_EQ(::pipe(fds), 0);
        ::close(fds[0]);
        Options o;
        o.input = input;
        (display_gone ? o.stderr_fd : o.stdout_fd) = fds[1];
        auto r = tee({}, o);
        ::close(fds[1]);
        EXPECT_EQ(r.exit_code(), 0) << display_gone;
        EXPECT_EQ(display_gone ? r.out : r.err, input) << display_gone;
    }
}

}  // namespace
