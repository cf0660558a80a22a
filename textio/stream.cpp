// The standard streams, the indicators, and the write-out at a normal end.
#include <poll.h>

#include <cerrno>
#include <csignal>

#include "internal.h"

namespace textio {

using namespace internal;

constinit Stream in{.fd = 0, .flags = kReader};
constinit Stream out{.fd = 1, .flags = kWriter};
constinit Stream err{.fd = 2, .flags = kWriter};

namespace {

Stream* open_files = nullptr;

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
        // A reader that has gone, or a write past the file-size limit, must
        // show as a failed write (EPIPE, EFBIG) that the program can judge,
        // not end the process. SIG_IGN on a valid signal cannot be refused.
        std::signal(SIGPIPE, SIG_IGN);
        std::signal(SIGXFSZ, SIG_IGN);
    }
    ~Lifetime() { finish(); }
};

Lifetime lifetime;

}  // namespace

namespace internal {

void fail(Stream& s, int code) {
    if (!(s.flags & kError)) {
        s.flags |= kError;
        s.failure = code;
    }
    s.wpos = s.wend = s.buf;
}

int wait_ready(int fd, short events) {
    pollfd p{fd, events, 0};
    while (::poll(&p, 1, -1) < 0) {
        if (errno != EINTR) return errno;
    }
    return 0;  // ready, or in a state that the retried call will report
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

bool eof(const Stream& s) { return s.flags & kEofSeen; }
bool error(const Stream& s) { return s.flags & kError; }
int error_code(const Stream& s) { return s.failure; }

int flush(Stream& s) {
    if (s.flags & kWriter) drain(s);
    return s.failure;
}

}  // namespace textio
