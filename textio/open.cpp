// Opening and closing files for output.
#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "internal.h"

namespace textio {

using namespace internal;

namespace {

// Names and full paths of this many characters or more are refused.
constexpr std::size_t kPathLimit = 260;

bool is_blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    return s;
}

// Length of an absolute path once "." and ".." and repeated slashes are
// resolved in the text alone.
std::size_t normalised_length(std::string_view path) {
    std::vector<std::size_t> parts;
    while (!path.empty()) {
        std::size_t slash = path.find('/');
        std::string_view part = path.substr(0, slash);
        path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash + 1);
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
            continue;
        }
        parts.push_back(part.size());
    }
    std::size_t length = parts.empty() ? 1 : 0;
    for (std::size_t n : parts) length += 1 + n;
    return length;
}

// 0 when the name is usable, else the errno that refuses it.
int check_name(std::string_view name) {
    if (name.empty() || name.front() == ',') return EINVAL;
    if (name.size() >= kPathLimit) return ENAMETOOLONG;
    std::string full;
    if (name.front() != '/') {
        char cwd[PATH_MAX];
        if (!::getcwd(cwd, sizeof cwd)) return errno == ERANGE ? ENAMETOOLONG : errno;
        full = cwd;
        full += '/';
    }
    full += name;
    return normalised_length(full) >= kPathLimit ? ENAMETOOLONG : 0;
}

// Takes the sharing lock, and only then empties the file ("w") or drops a
// final Ctrl-Z ("a"), so a refused open changes nothing.
int claim(int fd, off_t size, bool append) {
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) return EBUSY;
        if (errno != EINTR) return errno;
    }
    if (size == 0) return 0;
    if (!append) return ::ftruncate(fd, 0) == 0 ? 0 : errno;
    unsigned char last;
    ssize_t r = ::pread(fd, &last, 1, size - 1);
    if (r < 0) return errno;
    if (r == 1 && last == kCtrlZ && ::ftruncate(fd, size - 1) != 0) return errno;
    return 0;
}

// Opens the descriptor and makes it ours. Returns it, or a negated errno.
int open_descriptor(const std::string& name, bool append, bool& char_device) {
    int flags = O_CREAT | O_CLOEXEC | O_NOCTTY | (append ? O_RDWR | O_APPEND : O_WRONLY);
    int fd = ::open(name.c_str(), flags, 0666);
    if (fd < 0) return -errno;
    struct stat st;
    int e = ::fstat(fd, &st) == 0 ? 0 : errno;
    // Devices and pipes are shared by nature; only disk files are locked.
    if (e == 0 && S_ISREG(st.st_mode)) e = claim(fd, st.st_size, append);
    if (e != 0) {
        ::close(fd);  // nothing was written through it, so nothing can be lost
        return -e;
    }
    char_device = S_ISCHR(st.st_mode);
    return fd;
}

}  // namespace

Stream* open(const char* name, const char* mode, int& reason) {
    bool append = std::strcmp(mode, "a") == 0;
    if (!append && std::strcmp(mode, "w") != 0) {
        reason = EINVAL;
        return nullptr;
    }
    std::string_view trimmed = trim(name);
    if (int e = check_name(trimmed)) {
        reason = e;
        return nullptr;
    }
    bool char_device = false;
    int fd = open_descriptor(std::string(trimmed), append, char_device);
    if (fd < 0) {
        reason = -fd;
        return nullptr;
    }
    auto* s = new (std::nothrow) Stream{};
    if (!s) {
        ::close(fd);
        reason = ENOMEM;
        return nullptr;
    }
    s->fd = fd;
    s->flags = kWriter;
    start_writing(*s, char_device);
    track(*s);
    return s;
}

int close(Stream* s) {
    int code = flush(*s);
    untrack(*s);
    if (::close(s->fd) != 0 && code == 0) code = errno;
    delete s;
    return code;
}

}  // namespace textio
