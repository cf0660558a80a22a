// Reading: blocks from the system, translated a whole block at a time.
#include <poll.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "internal.h"

namespace textio {

using namespace internal;

namespace {

// A regular file is read to its end whatever the size of the reads.
constinit unsigned char large_input[kLargeBufferSize];

// What read_some returns when a noted interrupt, not the source, ended the
// input.
constexpr ssize_t kInterrupted = -1 - static_cast<ssize_t>(SSIZE_MAX);

// A read where an interrupt may end the input: it never waits in the read
// itself, where a noted interrupt could not end the wait. It asks only for
// what is ready (RWF_NOWAIT), failing with EAGAIN when nothing is; a source
// that refuses to be asked so (a terminal, an older system or emulator) is
// waited on in await_input first. Returns as read(2) does.
ssize_t read_ready(State& st, unsigned char* p, std::size_t n) {
    if (!(st.flags & kWaitRefused)) {
        iovec at{p, n};
        ssize_t r = ::preadv2(st.fd, &at, 1, -1, RWF_NOWAIT);
        if (r >= 0 || (errno != EOPNOTSUPP && errno != EINVAL && errno != ENOSYS)) return r;
        st.flags |= kWaitRefused;
    }
    if (int e = await_input(st.fd)) {
        errno = e;
        return -1;
    }
    return ::read(st.fd, p, n);
}

// Returns the count read (0 at the end), a negated errno, or kInterrupted.
// Where an interrupt ends the input, a source that may keep a read waiting
// is waited on in await_input, which a noted interrupt ends; a disk file's
// read never waits long.
ssize_t read_some(State& st, unsigned char* p, std::size_t n) {
    const bool guarded = interrupts_end_input() && !(st.flags & kDisk);
    for (;;) {
        if (interrupt_noted()) return kInterrupted;
        ssize_t r = guarded ? read_ready(st, p, n) : ::read(st.fd, p, n);
        if (r >= 0) return r;
        if (errno == EINTR) continue;  // looks at the note again
        if (errno != EAGAIN && errno != EWOULDBLOCK) return -errno;
        int e = guarded ? await_input(st.fd) : wait_ready(st.fd, POLLIN);
        if (e != 0 && e != EINTR) return -e;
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

// Whether a disk file's read position stands at its end. A block device's
// size is not known here: it is taken to go on.
bool at_end_of_file(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    off_t at = ::lseek(fd, 0, SEEK_CUR);
    return at >= 0 && at >= st.st_size;
}

// Puts back the byte left pending at the end of the last block; returns how
// many bytes the block now starts with.
std::size_t restore_pending(State& st) {
    if (!(st.flags & kPending)) return 0;
    st.flags &= ~kPending;
    st.buf[0] = st.pending;
    return 1;
}

// The source has given its last byte: a disk file's Ctrl-Z left pending was
// its final byte, and ends the text unread. When an interrupt ended the input
// instead, that Ctrl-Z is data unless the file really ends there.
std::size_t at_end(State& st, std::size_t have, bool interrupted) {
    st.flags |= kSourceEnded;
    bool final_ctrl_z = have && st.buf[0] == kCtrlZ;
    if (final_ctrl_z && (!interrupted || at_end_of_file(st.fd))) return 0;
    return have;
}

// From a device or a pipe the first Ctrl-Z ends the text for good.
std::size_t cut_at_ctrl_z(State& st, std::size_t n) {
    if (st.flags & kDisk) return n;
    auto* z = static_cast<unsigned char*>(std::memchr(st.buf, kCtrlZ, n));
    if (!z) return n;
    st.flags |= kSourceEnded;
    return static_cast<std::size_t>(z - st.buf);
}

// Leaves pending a last byte whose meaning depends on what follows: a CR (LF
// may follow) and, on a disk file, a Ctrl-Z (it ends the text only as the
// file's last byte). Returns the count left ready.
std::size_t leave_pending(State& st, std::size_t n) {
    if (n == 0 || (st.flags & kSourceEnded)) return n;
    unsigned char last = st.buf[n - 1];
    if (last != '\r' && !(last == kCtrlZ && (st.flags & kDisk))) return n;
    st.pending = last;
    st.flags |= kPending;
    return n - 1;
}

// Reads the next block and translates it in place. Returns the number of
// characters made ready; 0 may still mean "read again" unless an indicator
// is set.
std::size_t refill(Stream& s) {
    State& st = state(s);
    Access::read_at(s) = Access::read_end(s) = st.buf;
    if (st.flags & kSourceEnded) {
        st.flags |= kEofSeen;
        return 0;
    }
    std::size_t have = restore_pending(st);
    ssize_t r = read_some(st, st.buf + have, st.size - have);
    if (r < 0 && r != kInterrupted) {
        fail(s, static_cast<int>(-r));
        return 0;
    }
    std::size_t n =
        r > 0 ? have + static_cast<std::size_t>(r) : at_end(st, have, r == kInterrupted);
    n = leave_pending(st, squeeze_crlf(st.buf, cut_at_ctrl_z(st, n)));
    Access::read_end(s) = st.buf + n;
    if (n == 0 && (st.flags & kSourceEnded)) st.flags |= kEofSeen;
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
    unsigned char*& at = Access::read_at(s);
    if (at == Access::read_end(s) && !underflow(s)) return {};
    return {reinterpret_cast<const char*>(at), static_cast<std::size_t>(Access::read_end(s) - at)};
}

}  // namespace textio
