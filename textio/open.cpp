// Opening files for output, and closing streams.
#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "internal.h"

namespace textio {

using namespace internal;

namespace {

Refusal system(int code) { return {Refusal::kSystem, code}; }

bool refuses(const Refusal& r) { return r.kind != Refusal::kSystem || r.code != 0; }

// Locks the file for sharing, and only then empties the file ("w") or drops a
// final Ctrl-Z ("a"), so a refused open changes nothing.
Refusal lock_and_prepare(int fd, off_t size, bool append) {
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) return {Refusal::kHeld, 0};
        if (errno != EINTR) return system(errno);
    }
    if (size == 0) return {};
    if (!append) return system(::ftruncate(fd, 0) == 0 ? 0 : errno);
    unsigned char last;
    ssize_t r = ::pread(fd, &last, 1, size - 1);
    if (r < 0) return system(errno);
    if (r == 1 && last == kCtrlZ && ::ftruncate(fd, size - 1) != 0) return system(errno);
    return {};
}

bool same_file(const struct stat& a, int fd) {
    struct stat b;
    return ::fstat(fd, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Writing into what is being read would feed the input with its own copy (or
// empty it first): a regular file or a pipe that standard input reads.
bool is_standard_input(const struct stat& st) {
    return (S_ISREG(st.st_mode) || S_ISFIFO(st.st_mode)) && same_file(st, 0);
}

int open_retrying(const char* path, int flags) {
    int fd;
    while ((fd = ::open(path, flags, 0666)) < 0 && errno == EINTR) {
        // A FIFO's open waits for a reader; a signal meanwhile is no failure.
    }
    return fd;
}

// Opens an existing file, or creates a new one. Every resource that a
// refusal could lack is had before this, so that nothing refuses a file
// made here but a program that holds it already: the file is then that
// program's, and is never removed.
int open_or_create(const char* path, bool append) {
    int flags = O_CLOEXEC | O_NOCTTY | (append ? O_RDWR | O_APPEND : O_WRONLY);
    for (int tries = 0; tries < 3; ++tries) {
        int fd = open_retrying(path, flags);
        if (fd >= 0 || errno != ENOENT) return fd;
        fd = open_retrying(path, flags | O_CREAT | O_EXCL);
        if (fd >= 0 || errno != EEXIST) return fd;
        // Made meanwhile by another program: open it as it is now.
    }
    // A link to a name that does not exist yet: made through the link, as
    // any program would.
    return open_retrying(path, flags | O_CREAT);
}

// An output file must never stand where a standard stream belongs: with one
// of them closed, the lowest free descriptor would make the file standard
// input, output or error. So every free place among them is held while the
// file opens, and the place the file will have is found free before
// anything on disk is touched: with none left, the open is refused then
// (EMFILE). One descriptor above the standard ones is enough.
struct Placeholders {
    int fds[3] = {-1, -1, -1};
    int count = 0;

    // Holds the free standard places; 0, or the errno that refuses the open.
    int hold() {
        for (;;) {
            int fd = ::open("/", O_PATH | O_CLOEXEC);
            if (fd < 0) return errno;
            if (fd > 2) {
                ::close(fd);  // the file's place, free again for it
                return 0;
            }
            fds[count++] = fd;
        }
    }

    ~Placeholders() {
        for (int i = 0; i < count; ++i) ::close(fds[i]);
    }
};

struct Opened {
    int fd = -1;
    // A file is sent at the buffer's edges, as the character functions send
    // it: what another process sees of it, even after a kill, is theirs. A
    // character device is line-buffered.
    Sending sending = Sending::kWhenFull;
};

// Makes an open descriptor ours: checks it, locks it, and only then empties
// it or drops its final Ctrl-Z, the one step that changes the file.
Refusal claim_descriptor(bool append, Opened& o) {
    struct stat st;
    if (::fstat(o.fd, &st) != 0) return system(errno);
    if (is_standard_input(st)) return {Refusal::kSameAsInput, 0};
    // Devices and pipes are shared by nature; only disk files are locked.
    if (S_ISREG(st.st_mode)) {
        Refusal r = lock_and_prepare(o.fd, st.st_size, append);
        if (refuses(r)) return r;
    }
    if (S_ISCHR(st.st_mode)) o.sending = sending_for_lines(o.fd, st);
    return {};
}

// Opens the file, with the standard places held, and makes it ours. On a
// refusal the descriptor is closed.
Refusal open_descriptor(const char* path, bool append, Opened& o) {
    o.fd = open_or_create(path, append);
    if (o.fd < 0) return system(errno);
    Refusal r = claim_descriptor(append, o);
    // Nothing was written through it, so nothing can be lost.
    if (refuses(r)) ::close(o.fd);
    return r;
}

}  // namespace

// The name, then the mode, as C's streams have them and their users know.
Stream* open(const char* name, const char* mode,  // NOLINT(bugprone-easily-swappable-parameters)
             Refusal& why) {
    bool append = std::strcmp(mode, "a") == 0;
    if (!append && std::strcmp(mode, "w") != 0) {
        why = system(EINVAL);
        return nullptr;
    }
    std::string_view trimmed = trim(name);
    if (int e = check_name(trimmed)) {
        why = system(e);
        return nullptr;
    }
    // Shorter than kPathLimit, as check_name found.
    char path[kPathLimit] = {};
    trimmed.copy(path, sizeof path - 1);
    // Every resource is had before the file is touched.
    Stream* s = new_stream();
    if (!s) {
        why = system(ENOMEM);
        return nullptr;
    }
    Opened o;
    {
        Placeholders standard;
        int e = standard.hold();
        why = e != 0 ? system(e) : open_descriptor(path, append, o);
    }
    if (refuses(why)) {
        free_stream(s);
        return nullptr;
    }
    state(*s).fd = o.fd;
    state(*s).flags = kWriter;
    start_writing(*s, o.sending);
    track(*s);
    return s;
}

bool writes_into_input(const Stream& s) {
    struct stat st;
    return ::fstat(state(s).fd, &st) == 0 && is_standard_input(st);
}

const char* describe(const Refusal& why) {
    switch (why.kind) {
        case Refusal::kHeld:
            return "In use by another program";
        case Refusal::kSameAsInput:
            return "Same file as standard input";
        case Refusal::kSystem:
            break;
    }
    return std::strerror(why.code);
}

const char* describe(int error) { return std::strerror(error); }

int close(Stream& s) {
    int code = flush(s);
    // The terminal's settings go back through the descriptor, before it goes.
    if (&s == &in) give_back_keyboard();
    int fd = state(s).fd;
    if (fd >= 0 && ::close(fd) != 0 && code == 0) code = errno;
    if (is_standard(s)) {
        // It lives as long as the program: what was read ahead is gone, and
        // every later use fails.
        state(s).fd = -1;
        Access::read_at(s) = Access::read_end(s);
        fail(s, EBADF);
    } else {
        untrack(s);
        free_stream(&s);
    }
    return code;
}

}  // namespace textio
