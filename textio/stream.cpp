// The standard streams, the indicators, and the write-out at a normal end.
#include <poll.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <new>

#include "internal.h"

namespace textio {

using namespace internal;

namespace {

constinit State in_state{.fd = 0, .flags = kReader};
constinit State out_state{.fd = 1, .flags = kWriter};
constinit State err_state{.fd = 2, .flags = kWriter};

}  // namespace

constinit Stream in = Access::make(in_state);
constinit Stream out = Access::make(out_state);
constinit Stream err = Access::make(err_state);

namespace {

Stream* open_files = nullptr;

// The normal end: what the streams hold is sent, standard output first,
// and the terminal given back.
extern "C" void at_exit() {
    release_keyboard();
    // Past the end of main nobody is left to report a failure; the programs
    // that care flush before they return.
    flush(out);
    flush(err);
    for (Stream* s = open_files; s; s = state(*s).next) flush(*s);
    // An interrupted run has finished as at the end of its input; the shell
    // must still see an interrupted command.
    if (int sig = interrupt_noted()) end_by(sig);
}

bool exit_arranged = false;

// A stream and what it holds, in one allocation.
struct Owned {
    State state;
    Stream stream = Access::make(state);
};

}  // namespace

namespace internal {

void fail(Stream& s, int code) {
    State& st = state(s);
    if (!(st.flags & kError)) {
        st.flags |= kError;
        st.failure = code;
    }
    Access::write_at(s) = Access::write_end(s) = st.buf;
}

int wait_ready(int fd, short events) {
    pollfd p{fd, events, 0};
    if (::poll(&p, 1, -1) < 0 && errno != EINTR) return errno;
    // Ready, or in a state that the retried call will report, or interrupted
    // (the caller looks again, and a read sees a noted interrupt).
    return 0;
}

void arrange_exit() {
    // Tried again at the next use should the C library have no room for it.
    if (!exit_arranged) exit_arranged = std::atexit(at_exit) == 0;
}

void track(Stream& s) {
    arrange_exit();
    state(s).next = open_files;
    open_files = &s;
}

void untrack(Stream& s) {
    for (Stream** p = &open_files; *p; p = &state(**p).next) {
        if (*p == &s) {
            *p = state(s).next;
            return;
        }
    }
}

Stream* new_stream() {
    void* memory = std::malloc(sizeof(Owned));
    return memory ? &(new (memory) Owned{})->stream : nullptr;
}

void free_stream(Stream* s) {
    State& st = state(*s);
    if (st.buf != st.own && st.buf != nullptr) std::free(st.buf);
    // The state is the first member: its address is the allocation's.
    auto* owned = reinterpret_cast<Owned*>(&st);
    owned->~Owned();
    std::free(owned);
}

Stream* attach(int fd, const Setup& setup) {
    Stream* s = new_stream();
    bool large = !setup.input && setup.size > kBufferSize;
    auto* buffer = large ? static_cast<unsigned char*>(std::malloc(setup.size)) : nullptr;
    if (!s || (large && !buffer)) std::abort();  // a test cannot go on without it
    State& st = state(*s);
    st.fd = fd;
    if (setup.input) {
        st.flags = kReader;
        if (setup.disk) {
            st.flags |= kStarted | kDisk;
            st.buf = st.own;
        }
    } else {
        st.flags = kWriter;
        start_writing(*s, setup.line_buffered, setup.lines, buffer, setup.size);
        if (st.buf != buffer) std::free(buffer);
    }
    return s;
}

void detach(Stream* s) { free_stream(s); }

int descriptor(const Stream& s) { return state(s).fd; }

}  // namespace internal

bool eof(const Stream& s) { return state(s).flags & kEofSeen; }
bool error(const Stream& s) { return state(s).flags & kError; }
int error_code(const Stream& s) { return state(s).failure; }

void ignore_write_signals() {
    // SIG_IGN on a valid signal cannot be refused.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
}

int flush(Stream& s) {
    if (state(s).flags & kWriter) send_buffer(s);
    return state(s).failure;
}

}  // namespace textio
