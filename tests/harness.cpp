#include "harness.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace harness {

namespace {

extern "C" void ignore_timer(int) {}

[[noreturn]] void die(const char* what) {
    std::fprintf(stderr, "harness: %s: %s\n", what, std::strerror(errno));
    std::abort();
}

void make_pipe(int fds[2]) {
    if (::pipe2(fds, O_CLOEXEC) != 0) die("pipe2");
}

// In the child: makes `target` the descriptor the options ask for.
void place(int wanted, int pipe_end, int target) {
    if (wanted == kClosed) {
        ::close(target);
    } else if (::dup2(wanted == kCapture ? pipe_end : wanted, target) < 0) {
        _exit(125);
    }
}

void close_if_open(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Feeds `input` and collects both outputs until the child closes them.
void pump(int in_fd, const std::string& input, int out_fd, int err_fd, Result& r) {
    std::size_t sent = 0;
    if (in_fd >= 0 && input.empty()) close_if_open(in_fd);
    if (in_fd >= 0 && ::fcntl(in_fd, F_SETFL, O_NONBLOCK) != 0) die("fcntl");
    while (in_fd >= 0 || out_fd >= 0 || err_fd >= 0) {
        pollfd fds[3] = {{in_fd, POLLOUT, 0}, {out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
        if (::poll(fds, 3, -1) < 0) {
            if (errno == EINTR) continue;
            die("poll");
        }
        if (fds[0].revents) {
            ssize_t w = ::write(in_fd, input.data() + sent, input.size() - sent);
            if (w > 0) sent += static_cast<std::size_t>(w);
            // A child that stops reading early is no failure of the harness.
            if ((w < 0 && errno != EAGAIN && errno != EINTR) || sent == input.size()) {
                close_if_open(in_fd);
            }
        }
        int* readers[2] = {&out_fd, &err_fd};
        std::string* sinks[2] = {&r.out, &r.err};
        for (int i = 0; i < 2; ++i) {
            if (!fds[i + 1].revents) continue;
            char buf[65536];
            ssize_t n = ::read(*readers[i], buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                close_if_open(*readers[i]);
            }
        }
    }
}

Result run(const Options& o, const std::function<void()>& become) {
    std::signal(SIGPIPE, SIG_IGN);
    std::fflush(nullptr);  // or the child would write our pending output again
    int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
    if (o.stdin_fd == kCapture) make_pipe(in);
    if (o.stdout_fd == kCapture) make_pipe(out);
    if (o.stderr_fd == kCapture) make_pipe(err);
    pid_t pid = ::fork();
    if (pid < 0) die("fork");
    if (pid == 0) {
        place(o.stdin_fd, in[0], 0);
        place(o.stdout_fd, out[1], 1);
        place(o.stderr_fd, err[1], 2);
        ::close_range(3, ~0u, 0);
        if (!o.cwd.empty() && ::chdir(o.cwd.c_str()) != 0) _exit(126);
        if (o.prepare) o.prepare();
        become();
        _exit(127);
    }
    close_if_open(in[0]);
    close_if_open(out[1]);
    close_if_open(err[1]);
    Result r;
    pump(in[1], o.input, out[0], err[0], r);
    while (::waitpid(pid, &r.wait_status, 0) < 0) {
        if (errno != EINTR) die("waitpid");
    }
    return r;
}

}  // namespace

bool Result::exited() const { return WIFEXITED(wait_status); }
int Result::exit_code() const { return exited() ? WEXITSTATUS(wait_status) : -1; }
int Result::signal() const { return WIFSIGNALED(wait_status) ? WTERMSIG(wait_status) : 0; }

Result run_in_child(const Options& options, const std::function<int()>& body) {
    return run(options, [&] { std::exit(body()); });
}

Result run_program(const std::string& program, const std::vector<std::string>& args,
                   const Options& options) {
    return run(options, [&] {
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(program.c_str(), argv.data());
    });
}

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
    struct sigaction act {};
    act.sa_handler = ignore_timer;
    sigemptyset(&act.sa_mask);
    if (::sigaction(SIGALRM, &act, nullptr) != 0) die("sigaction");
    itimerval every{{0, microseconds}, {0, microseconds}};
    if (::setitimer(ITIMER_REAL, &every, nullptr) != 0) die("setitimer");
}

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

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

int open_or_die(const std::string& path, int flags) {
    int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0666);
    if (fd < 0) die(path.c_str());
    return fd;
}

}  // namespace harness
