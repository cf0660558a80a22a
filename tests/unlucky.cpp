// Preloaded into a program under test (LD_PRELOAD), it sends the program a
// signal at one unlucky moment, so that a test makes that moment happen on
// every run instead of once in a while:
//
//   QM_UNLUCKY_SIGNAL=N        the signal to send
//   QM_UNLUCKY_AT=before-wait  just before the first read or wait on standard
//                              input that follows a read of some input
//   QM_UNLUCKY_AT=after-read   just after the first read of standard input
//                              that returned some input
//   QM_UNLUCKY_AT=nothing-ready
//                              just after the first read that does not wait
//                              (or ask of a pipe) found nothing ready on
//                              standard input, following a read of some
//                              input
//   QM_UNLUCKY_AT=before-lock  just before the first flock()
//
// The signal goes to the calling thread, as the kernel would deliver one
// sent from outside at that moment.
// Each name as the C library exports it: preadv2 is not to be renamed
// preadv64v2 here, as 64-bit offsets do on a 32-bit system.
#undef _FILE_OFFSET_BITS
#include <dlfcn.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

namespace {

bool seen_input = false;
bool sent = false;

bool moment_is(const char* moment) {
    const char* chosen = std::getenv("QM_UNLUCKY_AT");
    return chosen && std::strcmp(chosen, moment) == 0;
}

void send() {
    const char* sig = std::getenv("QM_UNLUCKY_SIGNAL");
    if (sent || !sig) return;
    sent = true;
    ::raise(std::atoi(sig));
}

void before_waiting_on(int fd) {
    if (fd == 0 && seen_input && moment_is("before-wait")) send();
}

// The caller's errno, which the answer it waits for carries, stays.
void found_nothing_ready_on(int fd) {
    if (fd != 0 || !seen_input || !moment_is("nothing-ready")) return;
    int saved = errno;
    send();
    errno = saved;
}

template <typename F>
F next(const char* name) {
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" ssize_t read(int fd, void* buf, size_t n) {
    static auto real = next<ssize_t (*)(int, void*, size_t)>("read");
    before_waiting_on(fd);
    ssize_t r = real(fd, buf, n);
    if (fd == 0 && r > 0) {
        seen_input = true;
        if (moment_is("after-read")) send();
    }
    return r;
}

// A read that does not wait, as the layer makes where an interrupt may end
// the input; under 64-bit offsets on a 32-bit system it has another name.
template <typename Offset>
ssize_t read_quick(ssize_t (*real)(int, const iovec*, int, Offset, int), int fd, const iovec* v,
                   int n, Offset at, int flags) {
    if (!(flags & RWF_NOWAIT)) before_waiting_on(fd);  // a read that never waits is no wait
    ssize_t r = real(fd, v, n, at, flags);
    if ((flags & RWF_NOWAIT) && r < 0 && errno == EAGAIN) found_nothing_ready_on(fd);
    if (fd == 0 && r > 0) {
        seen_input = true;
        if (moment_is("after-read")) send();
    }
    return r;
}

extern "C" ssize_t preadv2(int fd, const iovec* v, int n, off_t at, int flags) {
    static auto real = next<ssize_t (*)(int, const iovec*, int, off_t, int)>("preadv2");
    return read_quick(real, fd, v, n, at, flags);
}

extern "C" ssize_t preadv64v2(int fd, const iovec* v, int n, off64_t at, int flags) {
    static auto real = next<ssize_t (*)(int, const iovec*, int, off64_t, int)>("preadv64v2");
    return read_quick(real, fd, v, n, at, flags);
}

// How much a pipe holds, asked where its reads cannot be asked not to wait.
extern "C" int ioctl(int fd, unsigned long request, ...) {
    static auto real = next<int (*)(int, unsigned long, ...)>("ioctl");
    va_list args;
    va_start(args, request);
    void* argument = va_arg(args, void*);
    va_end(args);
    int r = real(fd, request, argument);
    if (request == FIONREAD && r == 0 && *static_cast<int*>(argument) == 0) {
        found_nothing_ready_on(fd);
    }
    return r;
}

extern "C" int poll(pollfd* fds, nfds_t n, int timeout) {
    static auto real = next<int (*)(pollfd*, nfds_t, int)>("poll");
    if (n > 0) before_waiting_on(fds[0].fd);
    return real(fds, n, timeout);
}

extern "C" int ppoll(pollfd* fds, nfds_t n, const timespec* timeout, const sigset_t* mask) {
    static auto real = next<int (*)(pollfd*, nfds_t, const timespec*, const sigset_t*)>("ppoll");
    if (n > 0) before_waiting_on(fds[0].fd);
    return real(fds, n, timeout, mask);
}

extern "C" int flock(int fd, int operation) {
    static auto real = next<int (*)(int, int)>("flock");
    if (moment_is("before-lock")) send();
    return real(fd, operation);
}
