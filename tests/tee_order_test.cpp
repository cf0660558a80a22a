// Where the two copies of tee meet one destination, their bytes must arrive
// in the order that copying one character at a time gives: read a character,
// put it on the display, then on the second copy. That order is made here by
// the stream layer's character functions and compared with the program's.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <quillmarsh/textio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "harness.h"
#include "programs.h"

using harness::Options;
using harness::TempDir;

namespace {

// tee's copy, one character at a time.
int tee_by_characters(const char* name, const char* mode) {
    textio::Stream* file = nullptr;
    if (name) {
        textio::Refusal why;
        file = textio::open(name, mode, why);
    }
    textio::Stream* second = name ? file : &textio::out;
    for (;;) {
        int ch = textio::get(textio::in);
        if (textio::eof(textio::in) || textio::error(textio::in)) break;
        textio::put(textio::err, ch);
        if (second) textio::put(*second, ch);
    }
    if (file) textio::close(*file);
    textio::flush(textio::out);
    textio::flush(textio::err);
    return 0;
}

std::string repeat(char c, std::size_t n) { return std::string(n, c); }

struct Input {
    const char* what;
    std::string bytes;
};

std::vector<Input> inputs() {
    std::string short_lines;
    for (int i = 0; short_lines.size() < 20000; ++i) {
        short_lines +=
            repeat(static_cast<char>('a' + i % 26), static_cast<std::size_t>(i * 37 % 101));
        short_lines += '\n';
    }
    std::string long_lines;
    for (std::size_t n : {4095, 4096, 4097, 4094, 5000, 9000, 1, 8191, 8192}) {
        long_lines += repeat('x', n) + "\n";
    }
    long_lines += repeat('y', 6000);  // and a last line with no end
    std::string crlf = repeat('c', 4095) + "\r\n" + repeat('d', 4094) + "\r\n\r" + "\n" +
                       repeat('e', 65535 - 8193) + "\r\n" + repeat('f', 3000) + "\r" +
                       repeat('g', 10) + "\r\n";
    std::string ctrl_z = repeat('z', 4000) + "\n" + repeat('w', 95) + "\x1a" + "after\n" +
                         repeat('v', 5000) + "\n\x1a";
    return {{"short lines", short_lines},
            {"long lines", long_lines},
            {"CR LF at buffer edges", crlf},
            {"Ctrl-Z at a buffer edge", ctrl_z}};
}

// The input on standard input, from a regular file or from a pipe.
Options with_input(const Input& input, bool from_file, const TempDir& dir) {
    Options o;
    if (from_file) {
        harness::write_file(dir / "input", input.bytes);
        o.stdin_fd = harness::open_or_die(dir / "input", O_RDONLY);
    } else {
        o.input = input.bytes;
    }
    return o;
}

harness::Result run_reference(const std::vector<std::string>& args, const Options& o) {
    std::string name = args.empty() ? "" : args[0];
    const char* mode = args.size() == 2 ? "a" : "w";
    return harness::run_in_child(
        o, [&] { return tee_by_characters(args.empty() ? nullptr : name.c_str(), mode); });
}

using Runner = harness::Result (*)(const std::vector<std::string>&, const Options&);

// Runs the input through `run` with both copies on one destination, set up
// by `destination`, and returns what the destination received.
template <typename Destination>
std::string through(Runner run, const Input& input, bool from_file, Destination destination) {
    TempDir dir;
    Options o = with_input(input, from_file, dir);
    std::string got = destination(run, o, dir);
    if (from_file) ::close(o.stdin_fd);
    return got;
}

void compare(const char* destination, auto setup) {
    for (const Input& input : inputs()) {
        SCOPED_TRACE(input.what);
        for (bool from_file : {true, false}) {
            SCOPED_TRACE(from_file ? "from a file" : "from a pipe");
            std::string by_characters = through(run_reference, input, from_file, setup);
            std::string by_tee = through(programs::tee, input, from_file, setup);
            ASSERT_FALSE(by_characters.empty());
            EXPECT_TRUE(harness::same_text(by_tee, by_characters))
                << destination << ", " << input.what
                << (from_file ? ", from a file" : ", from a pipe");
        }
    }
}

TEST(TeeOrder, BothCopiesOnOnePipe) {
    compare("2>&1 on a pipe", [](Runner run, Options o, const TempDir&) {
        o.prepare = [] { ::dup2(1, 2); };
        return run({}, o).out;
    });
}

TEST(TeeOrder, BothCopiesAppendedToOneFile) {
    compare(">>f 2>&1", [](Runner run, Options o, const TempDir& dir) {
        harness::write_file(dir / "f", "before\n");
        int f = harness::open_or_die(dir / "f", O_WRONLY | O_APPEND);
        o.stdout_fd = f;
        o.stderr_fd = f;
        run({}, o);
        ::close(f);
        return harness::read_file(dir / "f");
    });
}

TEST(TeeOrder, TheNamedFileIsTheDisplay) {
    compare("tee /dev/stderr",
            [](Runner run, Options o, const TempDir&) { return run({"/dev/stderr"}, o).err; });
    compare("tee F -a 2>>F", [](Runner run, Options o, const TempDir& dir) {
        harness::write_file(dir / "F", "before\n");
        o.stderr_fd = harness::open_or_die(dir / "F", O_WRONLY | O_APPEND);
        run({dir / "F", "-a"}, o);
        ::close(o.stderr_fd);
        return harness::read_file(dir / "F");
    });
}

// Collects what a terminal shows, in a process of its own (a thread would
// make the forks of the runs unsafe), until told that the writers have ended
// and nothing more comes.
class TerminalScreen {
  public:
    TerminalScreen(int master, std::string file) : file_(std::move(file)) {
        int fds[2];
        if (::pipe(fds) != 0) return;
        std::fflush(nullptr);
        collector_ = ::fork();
        if (collector_ == 0) {
            ::close(fds[1]);
            _exit(collect(master, fds[0]) ? 0 : 1);
        }
        ::close(fds[0]);
        ended_ = fds[1];
    }

    // What the terminal showed, once the writers have ended.
    std::string seen() {
        ::close(ended_);
        int status = 0;
        ::waitpid(collector_, &status, 0);
        return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? harness::read_file(file_) : "";
    }

  private:
    bool collect(int master, int ended) const {
        int out = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        bool writers_gone = false;
        char buf[65536];
        for (;;) {
            // Once told, the pipe is left out: its hang-up would wake the
            // poll for good.
            pollfd fds[2] = {{master, POLLIN, 0}, {writers_gone ? -1 : ended, POLLIN, 0}};
            int n = ::poll(fds, 2, writers_gone ? 200 : -1);
            if (n == 0) return true;  // ended, and the terminal holds nothing more
            if (n < 0) continue;
            if (fds[1].revents) writers_gone = true;
            if (fds[0].revents & POLLIN) {
                ssize_t got = ::read(master, buf, sizeof buf);
                if (got > 0 && ::write(out, buf, got) != got) return false;
            }
        }
    }

    std::string file_;
    pid_t collector_ = -1;
    int ended_ = -1;
};

TEST(TeeOrder, BothCopiesOnOneTerminal) {
    compare("one terminal", [](Runner run, Options o, const TempDir& dir) {
        harness::Terminal terminal(true);
        // The slave stays open here until the end: closing it could drop
        // what the terminal still holds.
        TerminalScreen screen(terminal.master(), dir / "screen");
        o.stdout_fd = terminal.slave();
        o.stderr_fd = terminal.slave();
        run({}, o);
        return screen.seen();
    });
}

}  // namespace
