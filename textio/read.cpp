// Reading: blocks from the system, translated a whole block at a time.
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "internal.h"

namespace textio {

using namespace internal;

namespace {

// A regular file is read to its end whatever the size of the reads, and a
// record must fit whole: standard input reads these into a larger buffer.
constinit unsigned char large_input[kLargeBufferSize];

// What a read returns when a noted interrupt, not the source, ended the
// input.
constexpr ssize_t kInterrupted = -1 - static_cast<ssize_t>(SSIZE_MAX);

// Whether a socket's read may wait for input.
enum class Wait { kMay, kNever };

// One read of the source, as read(2) answers. A socket is read with recvmsg,
// which tells when a record did not fit whole: that loss is a read failure
// (EMSGSIZE), never a silent cut; Wait::kNever asks a socket for what is
// ready only.
ssize_t read_source(const State& st, unsigned char* p, std::size_t n, Wait wait) {
    if (!(st.flags & kSocket)) return ::read(st.fd, p, n);
    iovec at{p, n};
    msghdr message{};
    message.msg_iov = &at;
    message.msg_iovlen = 1;
    ssize_t r = ::recvmsg(st.fd, &message, wait == Wait::kNever ? MSG_DONTWAIT : 0);
    if (r > 0 && (message.msg_flags & MSG_TRUNC)) {
        errno = EMSGSIZE;
        return -1;
    }
    return r;
}

// The quick read was refused: whether by the source itself, which a read
// would answer the same way (an epoll or process descriptor, a closed
// descriptor), rather than by the system (a kernel that cannot read the
// source so, a system-call filter, a C library without the call). A read
// of nothing tells, without waiting; when it fails, errno is the source's
// answer.
bool refused_by_source(int fd) {
    unsigned char none;
    return ::read(fd, &none, 0) < 0 && errno != EINTR && errno != EAGAIN;
}

// The quick read: what the source holds, without waiting; fails with EAGAIN
// when it holds nothing. The source is asked for what it holds only
// (RWF_NOWAIT, or MSG_DONTWAIT on a socket); one that refuses to be asked so
// is read only while it holds input, which a pipe tells (FIONREAD); any
// other such source (a terminal) is read once the guarded wait has said
// that it has input.
ssize_t read_quick(State& st, unsigned char* p, std::size_t n) {
    if (st.flags & kSocket) return read_source(st, p, n, Wait::kNever);
    if (!(st.flags & kNoQuickRead)) {
        iovec at{p, n};
        ssize_t r = ::preadv2(st.fd, &at, 1, -1, RWF_NOWAIT);
        if (r >= 0 || errno == EAGAIN || errno == EINTR) return r;
        if (refused_by_source(st.fd)) return -1;
        st.flags |= kNoQuickRead;
    }
    int held = 0;
    if ((st.flags & kPipe) && ::ioctl(st.fd, FIONREAD, &held) == 0 && held > 0) {
        return ::read(st.fd, p, n);
    }
    errno = EAGAIN;
    return -1;
}

// Where an interrupt ends the input, no read may wait: a noted interrupt
// could not end it. What the source holds is read at once; when it holds
// nothing, the guarded wait comes first, and the read after it finds input
// or the end. Returns the count read (0 at the
// end), a negated errno, or kInterrupted.
ssize_t read_guarded(State& st, unsigned char* p, std::size_t n) {
    for (;;) {
        if (interrupt_noted()) return kInterrupted;
        ssize_t r = read_quick(st, p, n);
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            int e = await_input(st.fd);
            if (e == EINTR) return kInterrupted;
            if (e != 0) return -e;
            r = read_source(st, p, n, Wait::kNever);
        }
        if (r >= 0) return r;
        if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return -errno;
    }
}

// Where nothing ends the input but the source, and a disk file's read,
// which never waits long: a noted interrupt ends it at the next read.
// Returns as read_guarded.
ssize_t read_plainly(State& st, unsigned char* p, std::size_t n) {
    for (;;) {
        if (interrupt_noted()) return kInterrupted;
        ssize_t r = read_source(st, p, n, Wait::kMay);
        if (r >= 0) return r;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return -errno;
        if (int e = wait_for(st.fd, POLLIN)) return -e;
    }
}

ssize_t read_some(State& st, unsigned char* p, std::size_t n) {
    bool guarded = interrupts_end_input() && !(st.flags & kDisk);
    return guarded ? read_guarded(st, p, n) : read_plainly(st, p, n);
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

// What the descriptor reads, as the flags tell it.
unsigned source_flags(int fd, const struct stat& kind) {
    if (S_ISREG(kind.st_mode) || S_ISBLK(kind.st_mode)) return kDisk;
    if (S_ISFIFO(kind.st_mode)) return kPipe;
    if (!S_ISSOCK(kind.st_mode)) return 0;
    int type = 0;
    socklen_t size = sizeof type;
    bool records = ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) == 0 &&
                   (type == SOCK_SEQPACKET || type == SOCK_DGRAM);
    return records ? kSocket | kRecords : kSocket;
}

void start_reading(Stream& s) {
    State& st = state(s);
    st.flags |= kStarted;
    st.buf = st.own;
    struct stat kind;
    bool known = ::fstat(st.fd, &kind) == 0;
    if (known) st.flags |= source_flags(st.fd, kind);
    if (&s == &in && ((known && S_ISREG(kind.st_mode)) || (st.flags & kRecords))) {
        st.buf = large_input;
        st.size = sizeof large_input;
    }
    if (&s == &in && is_foreground_terminal(st.fd)) {
        catch_ending_signals();
        borrow_keyboard(st.fd);
    }
}

// Whether a disk file's read position stands at its end. A block device's
// size is not known here: it is held to go on.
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
// its final byte, and ends the text unread. When an interrupt or a failed
// read ended the input instead, that Ctrl-Z is data unless the file really
// ends there.
std::size_t at_end(State& st, std::size_t have, bool cut_short) {
    st.flags |= kSourceEnded;
    bool final_ctrl_z = have && st.buf[0] == kCtrlZ;
    if (final_ctrl_z && (!cut_short || at_end_of_file(st.fd))) return 0;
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
        if (st.read_failure) {
            fail(s, st.read_failure);
        } else {
            st.flags |= kEofSeen;
        }
        return 0;
    }
    std::size_t have = restore_pending(st);
    ssize_t r = read_some(st, st.buf + have, st.size - have);
    // A byte left pending came before the failure: it is read first.
    if (r < 0 && r != kInterrupted) st.read_failure = static_cast<int>(-r);
    std::size_t n = r > 0 ? have + static_cast<std::size_t>(r) : at_end(st, have, r < 0);
    n = leave_pending(st, squeeze_crlf(st.buf, cut_at_ctrl_z(st, n)));
    Access::read_end(s) = st.buf + n;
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
    while (!(st.flags & (kEofSeen | kFailed))) {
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

std::size_t read(Stream& s, char* p, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
        std::string_view span = ready(s);
        if (span.empty()) break;
        std::size_t k = std::min(span.size(), n - got);
        std::memcpy(p + got, span.data(), k);
        take(s, k);
        got += k;
    }
    return got;
}

}  // namespace textio
