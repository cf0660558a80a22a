// Running code in a child process with chosen standard descriptors, and the
// small file helpers the tests share.
#pragma once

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

// Forks; the child sets up its descriptors, runs `body` and exits with its
// result through the normal exit path, so buffered output is written out.
Result run_in_child(const Options& options, const std::function<int()>& body);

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

// In the calling process: SIGALRM every `microseconds`, caught by a handler
// that does nothing and without SA_RESTART, so that a blocking call returns
// early (EINTR, or a short count) each time.
void interrupt_every(long microseconds);

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& bytes);
bool exists(const std::string& path);

// Opens for reading, or dies with a message: a test cannot go on without it.
int open_or_die(const std::string& path, int flags);

}  // namespace harness
