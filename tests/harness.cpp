/*
 * Runs programs or functions in forked children with chosen standard descriptors, and gathers
 * helpers that the tests share. Running forks, puts every signal at its default, places
 * descriptors 0 to 2, calls the options' prepare hook and then the body. The parent keeps the
 * write end of a captured input, set non-blocking, and the read ends of captured outputs; pump
 * moves bytes through them until collect has drained both outputs and reaped the child. Collector
 * forks a process that stores each message from a socket as a four-byte length and its bytes,
 * which records reads back once that process has ended.
 */
#include "harness.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <utility>
#include <vector>

namespace harness {

namespace {

// The handler does nothing, and interrupt_every sets no SA_RESTART, so each alarm makes a blocking
// call return EINTR without ending the process.
extern "C" void ignore_timer(int) {}

void make_pipe(int fds[2]) {
    // Both ends close on exec, so the child keeps only the copies that dup2 places on 0 to 2,
    // which do not carry the flag.
    if (::pipe2(fds, O_CLOEXEC) != 0) die("pipe2");
}

// In the child: makes `target` the descriptor the options ask for.
void place(int wanted, int pipe_end, int target) {
    // kCapture takes the child's end of the harness pipe, kClosed leaves the slot empty, and any
    // other value is a descriptor to copy there.
    if (wanted == kClosed) {
        ::close(target);
    } else if (::dup2(wanted == kCapture ? pipe_end : wanted, target) < 0) {
        // Exit code 125 marks a failed dup2, apart from 126 for a failed chdir and 127 for a body
        // or exec that returned.
        _exit(125);
    }
}

// Resetting to -1 makes a second call harmless and makes poll skip the slot, since poll ignores
// negative descriptors.
void close_if_open(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// In the child: every signal at its default action and none blocked, as a
// shell starts a program, whatever this test process ignores or blocks (the
// signals that the C library keeps for itself refuse, and stay its own).
void as_from_a_shell() {
    // Signals 1 to NSIG-1 are reset except the two that cannot be caught.
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig != SIGKILL && sig != SIGSTOP) ::signal(sig, SIG_DFL);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

// After placing, every descriptor from 3 up is closed, so no inherited copy of a pipe's write end
// keeps the program from seeing its input end.
void place_all(const Options& o, const int in[2], const int out[2], const int err[2]) {
    place(o.stdin_fd, in[0], 0);
    place(o.stdout_fd, out[1], 1);
    place(o.stderr_fd, err[1], 2);
    ::close_range(3, ~0u, 0);
    // The working directory changes after the descriptors are placed, so a relative path in
    // Options::cwd is taken from the test's directory.
    if (!o.cwd.empty() && ::chdir(o.cwd.c_str()) != 0) _exit(126);
}

}  // namespace

Running::Running(const Options& o, const std::function<void()>& become) {
    // With SIGPIPE ignored, writing to a child that closed its input fails with EPIPE in pump
    // instead of ending the test.
    std::signal(SIGPIPE, SIG_IGN);
    std::fflush(nullptr);  // or the child would write our pending output again
    int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
    if (o.stdin_fd == kCapture) make_pipe(in);
    if (o.stdout_fd == kCapture) make_pipe(out);
    if (o.stderr_fd == kCapture) make_pipe(err);
    pid_ = ::fork();
    if (pid_ < 0) die("fork");
    if (pid_ == 0) {
        as_from_a_shell();
        place_all(o, in, out, err);
        if (o.prepare) o.prepare();
        become();
        _exit(127);
    }
    // The parent drops the child's ends: a kept write end of out or err would mean its read never
    // returns 0, and collect would wait forever.
    close_if_open(in[0]);
    close_if_open(out[1]);
    close_if_open(err[1]);
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
    // A non-blocking input lets pump write only what fits, so a child that is itself blocked
    // writing output cannot stall the test.
    if (in_ >= 0 && ::fcntl(in_, F_SETFL, O_NONBLOCK) != 0) die("fcntl");
}

Running::~Running() {
    if (reaped_) return;
    // The child is killed before its pipes close and is then waited for, retrying only on EINTR,
    // so no zombie remains.
    signal(SIGKILL);
    close_if_open(in_);
    close_if_open(out_);
    close_if_open(err_);
    int status;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
}

bool Running::pump(int timeout_ms) {
    // One poll round of at most timeout_ms; false on timeout or interruption. The input is polled
    // only while bytes are pending, since -1 makes poll skip it.
    pollfd fds[3] = {
        {pending_.empty() ? -1 : in_, POLLOUT, 0}, {out_, POLLIN, 0}, {err_, POLLIN, 0}};
    int n = ::poll(fds, 3, timeout_ms);
    if (n < 0 && errno != EINTR) die("poll");
    if (n <= 0) return false;
    // Any event on the input, POLLERR included, leads to a write; a failure other than EAGAIN or
    // EINTR means the reader is gone, so the rest is dropped.
    if (fds[0].revents) {
        ssize_t w = ::write(in_, pending_.data(), pending_.size());
        if (w > 0) pending_.erase(0, static_cast<std::size_t>(w));
        if (w < 0 && errno != EAGAIN && errno != EINTR) {
            pending_.clear();  // the child stopped reading
            close_if_open(in_);
        }
    }
    int* readers[2] = {&out_, &err_};
    std::string* sinks[2] = {&result_.out, &result_.err};
    for (int i = 0; i < 2; ++i) {
        if (!fds[i + 1].revents) continue;
        char buf[65536];
        ssize_t r = ::read(*readers[i], buf, sizeof buf);
        if (r > 0) {
            sinks[i]->append(buf, static_cast<std::size_t>(r));
        } else if (r == 0 || errno != EINTR) {
            // A read of 0 or a real error closes that output; collect loops until both are closed.
            close_if_open(*readers[i]);
        }
    }
    return true;
}

void Running::feed(const std::string& bytes) {
    // Blocks until every byte is in the pipe, pumping outputs meanwhile; if the child stops
    // reading, pump clears pending and the loop ends.
    if (in_ < 0) return;
    pending_ += bytes;
    while (!pending_.empty()) pump(-1);
}

void Running::close_input() {
    pending_.clear();
    close_if_open(in_);
}

namespace {

double seconds_since(const timespec& start) {
    timespec now;
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec - start.tv_sec) +
           static_cast<double>(now.tv_nsec - start.tv_nsec) / 1e9;
}

}  // namespace

bool Running::await(const std::function<bool()>& done, double seconds) {
    // With no pipe to pump, it falls back to eventually's millisecond sleeps.
    if (out_ < 0 && err_ < 0 && pending_.empty()) return eventually(done, seconds);
    timespec start;
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    // Each pump waits at most 5 ms: with 12 ms left, pump gets min(13, 5) = 5, so done is checked
    // again soon even when nothing arrives.
    for (double left = seconds; !done(); left = seconds - seconds_since(start)) {
        if (left <= 0) return false;
        // A few milliseconds at most: what `done` looks at may change with
        // nothing to read.
        pump(std::min(static_cast<int>(left * 1000) + 1, 5));
    }
    return true;
}

int Running::unread_input() const {
    int n = 0;
    // FIONREAD on the input pipe counts bytes written but not yet read by the child; 0 when the
    // input is closed or the call fails.
    return in_ >= 0 && ::ioctl(in_, FIONREAD, &n) == 0 ? n : 0;
}

// True only once all fed input is consumed and /proc shows the child asleep in a kernel function
// whose name contains poll.
bool Running::waits_for_input() const {
    return unread_input() == 0 && asleep_in(pid_).find("poll") != std::string::npos;
}

// Once reaped, the pid may belong to another process, so nothing is sent.
void Running::signal(int sig) const {
    if (!reaped_) ::kill(pid_, sig);
}

bool Running::ended_within(double seconds) {
    // Its outputs are collected meanwhile: a child that must write them to
    // end would wait on a full pipe otherwise.
    return reaped_ || await(
                          [this] {
                              // WNOHANG keeps the check from blocking; the wait status lands in
                              // result_ for collect to return.
                              reaped_ = ::waitpid(pid_, &result_.wait_status, WNOHANG) == pid_;
                              return reaped_;
                          },
                          seconds);
}

Result Running::collect() {
    while (!pending_.empty() && !reaped_) pump(-1);
    // Pending input is written first, then the input is closed so a child reading to the end can
    // finish; outputs are drained before the reap, or a child blocked on a full pipe would never
    // exit.
    close_input();
    while (out_ >= 0 || err_ >= 0) pump(-1);
    // reaped_ may already be set by ended_within, in which case no second wait is made.
    while (!reaped_ && ::waitpid(pid_, &result_.wait_status, 0) < 0) {
        if (errno != EINTR) die("waitpid");
    }
    reaped_ = true;
    return result_;
}

namespace {

Result run(const Options& o, const std::function<void()>& become) {
    Running child(o, become);
    child.feed(o.input);
    return child.collect();
}

}  // namespace

bool Result::exited() const { return WIFEXITED(wait_status); }
// -1 when the child did not exit normally, for instance when a signal ended it.
int Result::exit_code() const { return exited() ? WEXITSTATUS(wait_status) : -1; }
int Result::signal() const { return WIFSIGNALED(wait_status) ? WTERMSIG(wait_status) : 0; }

Result run_in_child(const Options& options, const std::function<int()>& body) {
    // std::exit flushes the child's stdio; the parent flushed its own before the fork, so nothing
    // is written twice.
    return run(options, [&] { std::exit(body()); });
}

std::function<void()> exec(const std::string& program, const std::vector<std::string>& args) {
    // The lambda holds copies of the program and arguments, so it stays valid after the caller's
    // vectors go; if execv returns, Running exits with 127.
    return [program, args] {
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(program.c_str(), argv.data());
    };
}

Result run_program(const std::string& program, const std::vector<std::string>& args,
                   const Options& options) {
    return run(options, exec(program, args));
}

// Takes over fd: after the fork the parent closes its copy, so the caller must not use it
// afterwards.
Collector::Collector(int fd, std::string path) : path_(std::move(path)) {
    std::fflush(nullptr);
    pid_ = ::fork();
    if (pid_ < 0) die("fork");
    if (pid_ != 0) {
        ::close(fd);
        return;
    }
    // Only the socket and the file stay open: another copy of the writer's
    // end would keep the end from coming.
    int file = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // F_DUPFD gives the lowest free descriptor at or above its argument; requiring exactly 100 and
    // 101 lets the two close_range calls keep only these.
    int in = ::fcntl(fd, F_DUPFD, 100);
    int out = ::fcntl(file, F_DUPFD, 101);
    if (file < 0 || in != 100 || out != 101) _exit(1);
    ::close_range(0, 99, 0);
    ::close_range(102, ~0u, 0);
    std::vector<char> message(1 << 20);
    for (;;) {
        ssize_t n = ::recv(in, message.data(), message.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        // A receive of 0 is the peer's end and exits with 0; a failure exits with 1, which records
        // turns into an exception.
        if (n <= 0) _exit(n == 0 ? 0 : 1);
        // Each record is a length in host byte order followed by that many bytes; a message of 10
        // bytes adds 14 to the file.
        std::uint32_t length = static_cast<std::uint32_t>(n);
        if (::write(out, &length, sizeof length) != sizeof length ||
            ::write(out, message.data(), length) != n) {
            _exit(1);
        }
    }
}

// records sets pid_ to -1, so a collector already waited for is not killed.
Collector::~Collector() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

// Waits for the collector to exit, which happens only after every copy of the socket's other end
// is closed.
std::vector<std::string> Collector::records() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0) {
        if (errno != EINTR) die("waitpid");
    }
    pid_ = -1;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("collector failed");
    std::string all = read_file(path_);
    std::vector<std::string> records;
    // Records are read while a full length still fits; a short last record is cut to the bytes
    // present by substr.
    for (std::size_t at = 0; at + sizeof(std::uint32_t) <= all.size();) {
        std::uint32_t length;
        std::memcpy(&length, all.data() + at, sizeof length);
        at += sizeof length;
        records.push_back(all.substr(at, length));
        at += length;
    }
    return records;
}

Terminal::Terminal(bool raw) {
    if (::openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) die("openpty");
    termios t;
    // cfmakeraw turns off echo, line editing and output processing, so what the program writes
    // reaches the master unchanged.
    if (raw &&
        (::tcgetattr(slave_, &t) != 0 || (::cfmakeraw(&t), ::tcsetattr(slave_, TCSANOW, &t)))) {
        die("raw terminal");
    }
}

Terminal::~Terminal() {
    ::close(master_);
    ::close(slave_);
}

std::string Terminal::shown() const {
    // The terminal keeps the order of writes: once the mark is through, so is
    // everything written before it.
    const char mark = '\x7f';
    // Written through the slave, so in a terminal left cooked the mark passes the same output
    // processing as the program's text.
    if (::write(slave_, &mark, 1) != 1) die("write to the terminal");
    std::string seen;
    pollfd ready{master_, POLLIN, 0};
    timespec start;
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    // Reads until a read ends with the mark, polling each second and dying after 30 seconds; the
    // mark itself is dropped from the result.
    while (seen.empty() || seen.back() != mark) {
        if (seconds_since(start) > 30) die("the mark never came through the terminal");
        if (::poll(&ready, 1, 1000) <= 0) continue;
        char buf[65536];
        ssize_t n = ::read(master_, buf, sizeof buf);
        if (n <= 0) die("read from the terminal");
        seen.append(buf, static_cast<std::size_t>(n));
    }
    seen.pop_back();
    return seen;
}

Options Terminal::controlling() const {
    Options o;
    o.stdin_fd = slave_;
    // setsid must come first: only a session leader without a controlling terminal can take one
    // with TIOCSCTTY, here the slave placed on descriptor 0.
    o.prepare = [] {
        ::setsid();
        ::ioctl(0, TIOCSCTTY, 0);
        rlimit no_core{0, 0};  // a test that kills with SIGQUIT or SIGSEGV leaves no core
        ::setrlimit(RLIMIT_CORE, &no_core);
    };
    return o;
}

::testing::AssertionResult same_text(const std::string& got, const std::string& want) {
    if (got == want) return ::testing::AssertionSuccess();
    // The report shows 60 bytes from 20 before the first difference: a difference at 100 shows
    // bytes 80 to 139, one at 5 shows 0 to 59.
    auto at = static_cast<std::size_t>(
        std::mismatch(got.begin(), got.end(), want.begin(), want.end()).first - got.begin());
    auto around = [at](const std::string& text) {
        std::size_t from = at < 20 ? 0 : at - 20;
        return ::testing::PrintToString(text.substr(from, 60));
    };
    return ::testing::AssertionFailure()
           << got.size() << " bytes where " << want.size() << " were expected, first differing at "
           << at << ": got " << around(got) << ", expected " << around(want);
}

// Reads standard input one character at a time through textio and writes the characters unchanged
// to descriptor 1; exits 1 unless all was written and the input ended without error.
int read_input_raw() {
    std::string got;
    for (;;) {
        int c = textio::get(textio::in);
        if (textio::eof(textio::in) || textio::error(textio::in)) break;
        got += static_cast<char>(c);
    }
    // The extra get checks that the end is kept: a further read must again give kEof and leave eof
    // set.
    bool ended_well = textio::eof(textio::in) && !textio::error(textio::in) &&
                      textio::get(textio::in) == textio::kEof && textio::eof(textio::in);
    bool written = ::write(1, got.data(), got.size()) == static_cast<ssize_t>(got.size());
    return written && ended_well ? 0 : 1;
}

// mkdtemp replaces the six Xs in place and creates the directory, which the destructor removes
// with its contents.
TempDir::TempDir() {
    char pattern[] = "/tmp/qm-test-XXXXXX";
    if (!::mkdtemp(pattern)) die("mkdtemp");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;  // a leftover in /tmp must not fail a test
    std::filesystem::remove_all(path_, ignored);
}

void interrupt_every(long microseconds) {
    struct sigaction act = {};
    act.sa_handler = ignore_timer;
    sigemptyset(&act.sa_mask);
    if (::sigaction(SIGALRM, &act, nullptr) != 0) die("sigaction");
    // The first alarm and every later one come after the same interval.
    itimerval every{{0, microseconds}, {0, microseconds}};
    if (::setitimer(ITIMER_REAL, &every, nullptr) != 0) die("setitimer");
}

// Throws when the file cannot be opened; proc_file turns that into an empty string.
std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) throw std::runtime_error("cannot read " + path);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << bytes;
    if (!f.flush()) throw std::runtime_error("cannot write " + path);
}

bool eventually(const std::function<bool()>& done, double seconds) {
    timespec start;
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    // done is checked before the first deadline test, so even with seconds at 0 it runs once; the
    // result is true only if done became true.
    while (!done()) {
        if (seconds_since(start) > seconds) return false;
        ::usleep(1000);
    }
    return true;
}

namespace {

// What /proc tells of the process under `name`; empty once it has gone.
std::string proc_file(pid_t pid, const char* name) {
    try {
        return read_file("/proc/" + std::to_string(pid) + "/" + name);
    } catch (const std::exception&) {
        return {};
    }
}

// The process's state letter, as /proc shows it; 0 once it has gone.
char state_of(pid_t pid) {
    std::string stat = proc_file(pid, "stat");
    // The last ") " is used because the command name in parentheses may itself contain one: "7 (a)
    // b) S 1" gives 'S'.
    std::size_t after_name = stat.rfind(") ");
    return after_name == std::string::npos ? 0 : stat[after_name + 2];
}

}  // namespace

bool is_stopped(pid_t pid) { return state_of(pid) == 'T'; }

std::string link_of(pid_t pid, int fd) {
    std::string path = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
    char target[PATH_MAX];
    // readlink does not end the target with a NUL, so exactly n bytes are taken; empty when the
    // descriptor does not exist.
    ssize_t n = ::readlink(path.c_str(), target, sizeof target);
    return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string();
}

// The wait channel counts only in state 'S' and when it is neither empty nor "0", so a running or
// gone process gives an empty string.
std::string asleep_in(pid_t pid) {
    std::string wchan = proc_file(pid, "wchan");
    return state_of(pid) == 'S' && !wchan.empty() && wchan != "0" ? wchan : std::string();
}

long wakeups(pid_t pid) {
    std::string status = proc_file(pid, "status");
    long total = 0;
    for (const char* key : {"voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:"}) {
        // The key is sought after a newline, because "voluntary_ctxt_switches:" also occurs inside
        // the nonvoluntary line.
        std::size_t at = status.find(std::string("\n") + key);
        if (at != std::string::npos) total += std::stol(status.substr(at + 1 + std::strlen(key)));
    }
    return total;
}

// An empty value counts the same as an unset one.
const char* emulator() {
    const char* name = std::getenv("QUILLMARSH_EMULATED");
    return name && *name ? name : nullptr;
}

// Computed once, on the first call; the result points into a static string that stays valid.
const char* preloaded_by_others() {
    static std::string others = [] {
        const char* all = std::getenv("LD_PRELOAD");
        std::string found;
        std::string rest = all ? all : "";
        // Entries are separated by colons or blanks; the tests' own are
        // libguarded.so and libunlucky.so.
        for (std::size_t at = 0; at <= rest.size();) {
            // Entries split at each colon or space; an empty entry between two separators is
            // skipped. For "/a/libguarded.so:/b/libx.so" the result is "/b/libx.so".
            std::size_t end = rest.find_first_of(": ", at);
            if (end == std::string::npos) end = rest.size();
            std::string entry = rest.substr(at, end - at);
            // With no slash, rfind gives npos and npos + 1 wraps to 0, so the whole entry is the
            // name.
            std::string name = entry.substr(entry.rfind('/') + 1);
            if (!entry.empty() && name != "libguarded.so" && name != "libunlucky.so") {
                found += (found.empty() ? "" : " ") + entry;
            }
            at = end + 1;
        }
        return found;
    }();
    return others.empty() ? nullptr : others.c_str();
}

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

int open_or_die(const std::string& path, int flags) {
    // O_CLOEXEC is always added, so a child gets the descriptor only by being placed on 0 to 2;
    // 0666 applies only with O_CREAT, less the umask.
    int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0666);
    if (fd < 0) die(path.c_str());
    return fd;
}

}  // namespace harness
