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

// Returns the count read (0 at the end, or once an interrupt has been
// noted) or a negated errno.
ssize_t read_some(int fd, unsigned char* p, std::size_t n) {
    for (;;) {
        if (interrupt_noted()) return 0;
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
    State& st = state(s);
    st.flags |= kStarted;
    st.buf = st.own;
    struct stat kind;
    if (::fstat(st.fd, &kind) == 0 && (S_ISREG(kind.st_mode) || S_ISBLK(kind.st_mode))) {
        st.flags |= kDisk;
        if (S_ISREG(kind.st_mode) && &s == &in) {
            st.buf = large_input;
            st.size = sizeof large_input;
        }
    }
    if (&s == &in && ::isatty(st.fd)) take_keyboard(st.fd);
}

// Reads the next block and translates it in place. Returns the number of
// characters made ready; 0 may still mean "read again" unless an indicator
// is set.
//
// A block's last byte is held back when what follows decides its meaning: a
// CR (LF may follow) and, on a disk file, a Ctrl-Z (it ends the text only as
// the file's last byte). It is put back before the next block.
std::size_t refill(Stream& s) {
    State& st = state(s);
    Access::read(s) = Access::read_end(s) = st.buf;
    if (st.flags & kDrained) {
        st.flags |= kEofSeen;
        return 0;
    }
    std::size_t have = 0;
    if (st.flags & kHeld) {
        st.buf[0] = st.held;
        st.flags &= ~kHeld;
        have = 1;
    }
    ssize_t r = read_some(st.fd, st.buf + have, st.size - have);
    if (r < 0) {
        fail(s, static_cast<int>(-r));
        return 0;
    }
    std::size_t n = have + static_cast<std::size_t>(r);
    if (r == 0) {
        st.flags |= kDrained;
        if (have && st.buf[0] == kCtrlZ) n = 0;  // a disk file's final Ctrl-Z
    } else if (!(st.flags & kDisk)) {
        // From a device or a pipe the first Ctrl-Z ends the text for good.
        if (auto* z = std::memchr(st.buf, kCtrlZ, n)) {
            n = static_cast<unsigned char*>(z) - st.buf;
            st.flags |= kDrained;
        }
    }
    n = squeeze_crlf(st.buf, n);
    if (n && !(st.flags & kDrained)) {
        unsigned char last = st.buf[n - 1];
        if (last == '\r' || (last == kCtrlZ && (st.flags & kDisk))) {
            st.held = last;
            st.flags |= kHeld;
            --n;
        }
    }
    Access::read_end(s) = st.buf + n;
    if (n == 0 && (st.flags & kDrained)) st.flags |= kEofSeen;
    return n;
}

// Reads until characters are ready; false at the end or after an error.
bool underflow(Stream& s) {
    State& st = state(s);
    if (!(st.flags & kReader)) {
        fail(s, EBADF);
        return false;
    }
    if (!(st.flags & kStarted)) start_reading(s);
    while (!(st.flags & (kEofSeen | kError))) {
        if (refill(s) > 0) return true;
    }
    return false;
}

}  // namespace

int Stream::get_slow(Stream& s) { return underflow(s) ? *s.read_++ : kEof; }

std::string_view ready(Stream& s) {
    unsigned char*& at = Access::read(s);
    if (at == Access::read_end(s) && !underflow(s)) return {};
    return {reinterpret_cast<const char*>(at), static_cast<std::size_t>(Access::read_end(s) - at)};
}

}  // namespace textio
