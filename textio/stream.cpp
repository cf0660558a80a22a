// The standard streams, reading, writing and the write-out at a normal end.
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "internal.h"

namespace textio {

using namespace internal;

constinit Stream in{.fd = 0, .flags = kReader};
constinit Stream out{.fd = 1, .flags = kWriter};
constinit Stream err{.fd = 2, .flags = kWriter};

namespace {

Stream* open_files = nullptr;

// Blocks until a descriptor left non-blocking is ready again.
int wait_ready(int fd, short events) {
    pollfd p{fd, events, 0};
    while (::poll(&p, 1, -1) < 0) {
        if (errno != EINTR) return errno;
    }
    return 0;  // ready, or in a state that the retried call will report
}

// Records a failure: sets the error indicator, keeps the first errno, drops
// what is buffered and sends every later write to the slow path.
void fail(Stream& s, int code) {
    if (!(s.flags & kError)) {
        s.flags |= kError;
        s.failure = code;
    }
    s.wpos = s.wend = s.buf;
}

// Loops over short counts, EINTR and a non-blocking descriptor's EAGAIN.
// Returns 0 or the errno of the failure.
int write_all(int fd, const unsigned char* p, std::size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w > 0) {
            p += w;
            n -= static_cast<std::size_t>(w);
        } else if (w == 0) {
            return EIO;  // no progress and no reason: do not spin
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (int e = wait_ready(fd, POLLOUT)) return e;
        } else if (errno != EINTR) {
            return errno;
        }
    }
    return 0;
}

// Writes [buf, wpos) to the descriptor. Returns 0 or the stream's failure.
int drain(Stream& s) {
    if (s.flags & kError) return s.failure;
    if (s.wpos == nullptr || s.wpos == s.buf) return 0;
    if (int e = write_all(s.fd, s.buf, s.wpos - s.buf)) {
        fail(s, e);
        return e;
    }
    s.wpos = s.buf;
    return 0;
}

// Returns the count read (0 at the end) or a negated errno.
ssize_t read_some(int fd, unsigned char* p, std::size_t n) {
    for (;;) {
        ssize_t r = ::read(fd, p, n);
        if (r >= 0) return r;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return -errno;
        if (int e = wait_ready(fd, POLLIN)) return -e;
    }
}

// Turns every CR LF of p[0, n) into LF, in place; returns the new length.
std::size_t squeeze_crlf(unsigned char* p, std::size_t n) {
    unsigned char* const end = p + n;
    auto* r = static_cast<unsigned char*>(std::memchr(p, '\r', n));
    if (!r) return n;
    unsigned char* w = r;
    for (;;) {
        if (r + 1 < end && r[1] == '\n') ++r;  // drop the CR, keep the LF
        auto* next = static_cast<unsigned char*>(std::memchr(r + 1, '\r', end - (r + 1)));
        unsigned char* stop = next ? next : end;
        std::memmove(w, r, stop - r);
        w += stop - r;
        if (!next) return w - p;
        r = next;
    }
}

void start_reading(Stream& s) {
    s.flags |= kStarted;
    struct stat st;
    if (::fstat(s.fd, &st) == 0 && (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode))) {
        s.flags |= kDisk;
    }
    // A terminal in the background stays as it is: changing it would stop us.
    if (&s == &in && ::isatty(s.fd) && ::tcgetpgrp(s.fd) == ::getpgrp()) take_keyboard(s.fd);
}

// Reads the next block and translates it in place. Returns the number of
// characters made ready; 0 may still mean "read again" unless an indicator
// is set.
//
// A block's last byte is held back when what follows decides its meaning: a
// CR (LF may follow) and, on a disk file, a Ctrl-Z (it ends the text only as
// the file's last byte). It is put back before the next block.
std::size_t fill(Stream& s) {
    s.rpos = s.rend = s.buf;
    if (s.flags & kDrained) {
        s.flags |= kEofSeen;
        return 0;
    }
    std::size_t have = 0;
    if (s.flags & kHeld) {
        s.buf[0] = s.held;
        s.flags &= ~kHeld;
        have = 1;
    }
    ssize_t r = read_some(s.fd, s.buf + have, kBufferSize - have);
    if (r < 0) {
        fail(s, static_cast<int>(-r));
        return 0;
    }
    std::size_t n = have + static_cast<std::size_t>(r);
    if (r == 0) {
        s.flags |= kDrained;
        if (have && s.buf[0] == kCtrlZ) n = 0;  // a disk file's final Ctrl-Z
    } else if (!(s.flags & kDisk)) {
        // From a device or a pipe the first Ctrl-Z ends the text for good.
        if (auto* z = std::memchr(s.buf, kCtrlZ, n)) {
            n = static_cast<unsigned char*>(z) - s.buf;
            s.flags |= kDrained;
        }
    }
    n = squeeze_crlf(s.buf, n);
    if (n && !(s.flags & kDrained)) {
        unsigned char last = s.buf[n - 1];
        if (last == '\r' || (last == kCtrlZ && (s.flags & kDisk))) {
            s.held = last;
            s.flags |= kHeld;
            --n;
        }
    }
    s.rend = s.buf + n;
    if (n == 0 && (s.flags & kDrained)) s.flags |= kEofSeen;
    return n;
}

bool is_char_device(int fd) {
    struct stat st;
    return ::fstat(fd, &st) == 0 && S_ISCHR(st.st_mode);
}

// Standard output and standard error choose their buffering at first use.
bool ready_to_write(Stream& s) {
    if (s.flags & kError) return false;
    if (!(s.flags & kWriter)) {
        fail(s, EBADF);
        return false;
    }
    if (!(s.flags & kStarted)) start_writing(s, &s == &err || is_char_device(s.fd));
    return true;
}

// A CR LF pair is never split between two blocks: with one byte of room
// left, the buffer is written out first.
int put_line_end(Stream& s) {
    if (s.wend - s.wpos < 2 && drain(s)) return kEof;
    *s.wpos++ = '\r';
    *s.wpos++ = '\n';
    if ((s.flags & kLineBuffered) && drain(s)) return kEof;
    return '\n';
}

bool write_text(Stream& s, const char* p, std::size_t n) {
    if (!ready_to_write(s)) return false;
    const char* const end = p + n;
    while (p < end) {
        auto* nl = static_cast<const char*>(std::memchr(p, '\n', end - p));
        const char* stop = nl ? nl : end;
        while (p < stop) {
            if (s.wpos == s.wend && drain(s)) return false;
            std::size_t k = std::min<std::size_t>(stop - p, s.wend - s.wpos);
            std::memcpy(s.wpos, p, k);
            s.wpos += k;
            p += k;
        }
        if (nl) {
            if (put_line_end(s) == kEof) return false;
            ++p;
        }
    }
    return true;
}

void finish() {
    release_keyboard();
    // Past the end of main nobody is left to report a failure; the programs
    // that care flush before they return.
    flush(out);
    flush(err);
    for (Stream* s = open_files; s; s = s->next) flush(*s);
}

struct Lifetime {
    Lifetime() {
        // A reader that has gone must show as a failed write (EPIPE) that the
        // program can judge, not end the process. SIG_IGN on a valid signal
        // cannot be refused.
        std::signal(SIGPIPE, SIG_IGN);
    }
    ~Lifetime() { finish(); }
};

Lifetime lifetime;

}  // namespace

namespace internal {

void start_writing(Stream& s, bool line_buffered) {
    s.flags |= kStarted | (line_buffered ? kLineBuffered : 0u);
    s.wpos = s.buf;
    s.wend = s.buf + kBufferSize;
}

void track(Stream& s) {
    s.next = open_files;
    open_files = &s;
}

void untrack(Stream& s) {
    for (Stream** p = &open_files; *p; p = &(*p)->next) {
        if (*p == &s) {
            *p = s.next;
            return;
        }
    }
}

}  // namespace internal

int refill_and_get(Stream& s) {
    if (!(s.flags & kReader)) {
        fail(s, EBADF);
        return kEof;
    }
    if (!(s.flags & kStarted)) start_reading(s);
    while (!(s.flags & (kEofSeen | kError))) {
        if (fill(s) > 0) return *s.rpos++;
    }
    return kEof;
}

int put_slow(unsigned char c, Stream& s) {
    if (!ready_to_write(s)) return kEof;
    if (c == '\n') return put_line_end(s);
    if (s.wpos == s.wend && drain(s)) return kEof;
    *s.wpos++ = c;
    return c;
}

bool eof(const Stream& s) { return s.flags & kEofSeen; }
bool error(const Stream& s) { return s.flags & kError; }
int error_code(const Stream& s) { return s.failure; }

int print(Stream& s, const char* format, ...) {
    char small[1024];
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    int n = std::vsnprintf(small, sizeof small, format, args);
    va_end(args);
    char* text = small;
    if (n >= static_cast<int>(sizeof small)) {
        text = static_cast<char*>(std::malloc(static_cast<std::size_t>(n) + 1));
        if (text) std::vsnprintf(text, static_cast<std::size_t>(n) + 1, format, again);
    }
    va_end(again);
    if (n < 0) return -1;  // the format itself could not be expanded
    if (!text) {
        fail(s, ENOMEM);  // the text is lost as surely as by a failed write
        return -1;
    }
    bool ok = write_text(s, text, static_cast<std::size_t>(n));
    if (text != small) std::free(text);
    return ok ? n : -1;
}

int put_line(Stream& s, const char* text) {
    std::size_t n = std::strlen(text);
    if (!write_text(s, text, n) || put_line_end(s) == kEof) return kEof;
    return static_cast<int>(n + 1);
}

int flush(Stream& s) {
    if (s.flags & kWriter) drain(s);
    return s.failure;
}

}  // namespace textio
