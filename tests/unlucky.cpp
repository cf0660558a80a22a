// Preloaded into a program under test (LD_PRELOAD), it sends the program a
// signal at one unlucky moment, so that a test makes that moment happen on
// every run instead of once in a while:
//
//   QM_UNLUCKY_SIGNAL=N        the signal to send
//   QM_UNLUCKY_AT=before-wait  just before the first read or wait on standard
//                              input that follows a read of some input
//   QM_UNLUCKY_AT=after-read   just after the first read of standard input
//                              that returned some input
//   QM_UNLUCKY_AT=before-lock  just before the first flock()
//
// The signal goes to the calling thread, as the kernel would deliver one
// sent from outside at that moment.
#include <dlfcn.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace {

bool seen_input = false;
bool sent = false;

bool at(const char* moment) {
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
    if (fd == 0 && seen_input && at("before-wait")) send();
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
        if (at("after-read")) send();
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
    if (at("before-lock")) send();
    return real(fd, operation);
}
