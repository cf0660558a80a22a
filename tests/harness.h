// Running code in a child process with chosen standard descriptors, and the
// small file helpers the tests share.
#pragma once

#include <gtest/gtest.h>
#include <quillmarsh/textio.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace harness {

// What a standard descriptor of the child is.
inline constexpr int kCapture = -1;  // a pipe the parent reads (or, for stdin, writes `input` to)
inline constexpr int kClosed = -2;   // closed in the child

struct Options {
    std::string input;  // fed to standard input when stdin is kCapture
    int stdin_fd = kCapture;
    int stdout_fd = kCapture;
    int stderr_fd = kCapture;
    std::string cwd;                // the child's working directory, if not empty
    std::function<void()> prepare;  // runs in the child before its body
};

struct Result {
    int wait_status = 0;
    std::string out;
    std::string err;

    bool exited() const;
    int exit_code() const;  // 0 to 255; -1 if the child did not exit
    int signal() const;     // the signal that ended it, or 0
};

// A child process that the test drives step by step: it feeds the child's
// standard input (when captured), collects its captured outputs as they
// come, and can signal it. Killed and reaped at the end of the scope if
// still running.
class Running {
  public:
    // Forks; the child starts as under a shell, every signal at its default
    // action and none blocked, sets up its descriptors and runs `become`.
    Running(const Options& options, const std::function<void()>& become);
    ~Running();
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;

    // Writes `bytes` to the child's standard input, collecting its output
    // meanwhile. A child that stops reading is no failure of the harness.
    void feed(const std::string& bytes);
    void close_input();
    // Collects output until `done` holds or `seconds` pass; returns whether
    // it held.
    bool await(const std::function<bool()>& done, double seconds = 30);
    // Bytes written to the child's standard input that it has not read yet.
    int unread_input() const;
    // Whether the child has read everything fed to it and sleeps in a wait
    // for more (a poll of some kind, as /proc names the place).
    bool waits_for_input() const;
    const std::string& out() const { return result_.out; }
    const std::string& err() const { return result_.err; }
    pid_t pid() const { return pid_; }
    void signal(int sig) const;
    // Waits up to `seconds` for the child to end, and reaps it if it does;
    // collect() then only collects what is left.
    bool ended_within(double seconds);
    // Closes the input, collects the outputs to their end and reaps the child.
    Result collect();

  private:
    // One round of waiting for the descriptors; false if nothing happened
    // within `timeout_ms`.
    bool pump(int timeout_ms);

    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    int err_ = -1;
    std::string pending_;  // input not yet written
    Result result_;
    bool reaped_ = false;
};

// Forks; the child sets up its descriptors, runs `body` and exits with its
// result through the normal exit path, so buffered output is sent.
Result run_in_child(const Options& options, const std::function<int()>& body);

// What a child runs to become `program` with exactly the argument vector
// `args`.
std::function<void()> exec(const std::string& program, const std::vector<std::string>& args);

// Forks and executes `program` with exactly the argument vector `args`.
Result run_program(const std::string& program, const std::vector<std::string>& args,
                   const Options& options = {});

// A fresh directory, removed with everything in it at the end of the scope.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// Collects what arrives on a socket, each read kept as a record of its own
// (one message of a sequenced-packet socket), in a process of its own so that
// the writer never waits on the test, and forks stay safe. The test closes
// every copy of the other end, then asks for the records.
class Collector {
  public:
    // Reads `fd` (which the collector owns from now on) into the file `path`.
    Collector(int fd, std::string path);
    ~Collector();
    Collector(const Collector&) = delete;
    Collector& operator=(const Collector&) = delete;
    // Waits for the end and returns every record in order.
    std::vector<std::string> records();

  private:
    std::string path_;
    pid_t pid_ = -1;
};

// A pseudo-terminal for the scope of the object. A program uses the slave
// side; the test reads what it shows, and types, on the master side. Raw, it
// shows the bytes exactly as written.
class Terminal {
  public:
    explicit Terminal(bool raw);
    ~Terminal();
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;
    int master() const { return master_; }
    int slave() const { return slave_; }
    // What the terminal has shown of all that was written to it so far: a
    // mark written after it comes through last, and what came before the
    // mark is returned. Dies if the mark never comes.
    std::string shown() const;
    // Options for a child that reads the terminal as standard input, as the
    // controlling terminal of a session of its own whose process group is in
    // the foreground, as under a shell. Its typed Ctrl-C is a SIGINT to it.
    Options controlling() const;

  private:
    int master_ = -1;
    int slave_ = -1;
};

// The emulator that runs the programs under test, as tools/test names it in
// QUILLMARSH_EMULATED, or null when they run as they are.
const char* emulator();

// Skips a test that the emulator cannot run, saying why.
#define SKIP_UNDER_EMULATOR(why)                                              \
    do {                                                                      \
        if (const char* emulated = harness::emulator()) {                     \
            GTEST_SKIP() << "under " << emulated << ", " << why; /* NOLINT */ \
        }                                                                     \
    } while (false)

// A library that the environment preloads into every program it starts
// (LD_PRELOAD), other than the tests' own, or null: such as faketime, which
// checks of reproducible builds put in front of everything. It runs before
// main and may open descriptors as it starts, so that a standard descriptor
// that a test closed is open again in the program.
const char* preloaded_by_others();

// Skips a test that closes a standard descriptor or limits the descriptors
// or the address space of the program it starts, saying why.
#define SKIP_BESIDE_A_PRELOADED_LIBRARY()                                                   \
    do {                                                                                    \
        if (const char* preloaded = harness::preloaded_by_others()) {                       \
            GTEST_SKIP() << "beside the preloaded " << preloaded                            \
                         << ", which takes descriptors as the program starts"; /* NOLINT */ \
        }                                                                                   \
    } while (false)

// Compares texts; a failure shows their sizes and where they first differ,
// not the whole texts.
::testing::AssertionResult same_text(const std::string& got, const std::string& want);

// Writes `text` to `s` one character at a time.
inline void put_all(const std::string& text, textio::Stream& s) {
    for (char c : text) textio::put(s, c);
}

// A child's body: reads standard input to its end one character at a time
// and writes what it got, untranslated, to descriptor 1. Returns 0 when the
// end was reported by the end-of-file indicator alone and stayed reported.
int read_input_raw();

// In the calling process: SIGALRM every `microseconds`, caught by a handler
// that does nothing and without SA_RESTART, so that a blocking call returns
// early (EINTR, or a short count) each time.
void interrupt_every(long microseconds);

// Checks `done` every millisecond until it holds or `seconds` pass; returns
// whether it held. The limit is generous, for a busy machine: a wait that
// reaches it is a failure, never a time the test relies on.
bool eventually(const std::function<bool()>& done, double seconds = 30);

// Where the process sleeps in the kernel, as /proc names the place (such as
// "pipe_write", or "poll" in some form while it waits for input), or an
// empty text while it runs.
std::string asleep_in(pid_t pid);
// How often the process has been put to sleep and woken so far.
long wakeups(pid_t pid);
// Whether the process is stopped (by SIGSTOP, SIGTSTP, ...).
bool is_stopped(pid_t pid);
// What the process's descriptor `fd` stands for, as /proc names it (the
// path of a file), or an empty text when it is closed.
std::string link_of(pid_t pid, int fd);

// Says what failed, with errno's text, and aborts: a test cannot go on.
// Inline, for the fuzz targets that share the tests' helpers without the
// harness.
[[noreturn]] inline void die(const char* what) {
    std::fprintf(stderr, "harness: %s: %s\n", what, std::strerror(errno));
    std::abort();
}

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& bytes);
bool exists(const std::string& path);

// Opens for reading, or dies with a message: a test cannot go on without it.
int open_or_die(const std::string& path, int flags);

}  // namespace harness
