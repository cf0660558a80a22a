// Reading: blocks from the system, translated a whole block at a time.
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal.h"

namespace textio {

using namespace internal;

namespace {

// A regular file is read to its end whatever the size of the reads.
constinit unsigned char large_input[kLargeBufferSize];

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
    s.buf = s.own;
    struct stat st;
    if (::fstat(s.fd, &st) == 0 && (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode))) {
        s.flags |= kDisk;
        if (S_ISREG(st.st_mode) && &s == &in) {
            s.buf = large_input;
            s.size = sizeof large_input;
        }
    }
    if (&s == &in && ::isatty(s.fd)) take_keyboard(s.fd);
}

// Reads the next block and translates it in place. Returns the number of
// characters made ready; 0 may still mean "read again" unless an indicator
// is set.
//
// A block's last byte is held back when what follows decides its meaning: a
// CR (LF may follow) and, on a disk file, a Ctrl-Z (it ends the text only as
// the file's last byte). It is put back before the next block.
std::size_t refill(Stream& s) {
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
    ssize_t r = read_some(s.fd, s.buf + have, s.size - have);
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

// Makes characters ready; false at the end or after an error.
bool make_ready(Stream& s) {
    if (!(s.flags & kReader)) {
        fail(s, EBADF);
        return false;
    }
    if (!(s.flags & kStarted)) start_reading(s);
    while (!(s.flags & (kEofSeen | kError))) {
        if (refill(s) > 0) return true;
    }
    return false;
}

}  // namespace

int refill_and_get(Stream& s) { return make_ready(s) ? *s.rpos++ : kEof; }

std::string_view ready(Stream& s) {
    if (s.rpos == s.rend && !make_ready(s)) return {};
    return {reinterpret_cast<const char*>(s.rpos), static_cast<std::size_t>(s.rend - s.rpos)};
}

}  // namespace textio
