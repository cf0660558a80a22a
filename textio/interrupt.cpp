// An interrupt that ends the input rather than the process. The handler only
// notes the signal; reads look at the note, so the program finishes as at
// the end of its input and writes out everything it has read. A write in
// progress is completed, never repeated: an interrupted write goes on from
// where it stopped. At the normal end the process ends by the signal, as the
// shell expects of an interrupted command.
//
// Looking at the note and then waiting for input would leave a window: an
// interrupt that lands between the two is noted, but the wait goes on until
// more input comes. So the interrupts are blocked while the note is
// looked at, and let through only inside the wait itself (ppoll with the
// program's own mask), where one that was blocked meanwhile ends the wait at once.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "internal.h"

namespace textio {

using namespace internal;

namespace {

volatile sig_atomic_t noted = 0;

constexpr int kInterrupts[] = {SIGINT, SIGTERM, SIGHUP};

// The interrupts whose handler is ours: blocked while the note is looked at.
sigset_t armed;
bool any_armed = false;

// A second interrupt: the run may be stuck writing to a reader that never
// reads, so it ends now, the terminal given back first.
extern "C" void note_interrupt(int sig) {
    if (noted == 0) {
        noted = sig;
        return;
    }
    end_by(sig);
}

// Ours to take: at its default action, or at the keyboard's, which only
// gives the terminal back on the way to that default (or ours already). One
// that is ignored or handled by the program is the program's choice.
bool ours_to_take(int sig) {
    struct sigaction old;
    if (::sigaction(sig, nullptr, &old) != 0) return false;
    return old.sa_handler == SIG_DFL || old.sa_handler == note_interrupt ||
           is_keyboard_handler(old);
}

}  // namespace

namespace internal {

bool interrupts_end_input() { return any_armed; }

int interrupt_noted() { return noted; }

int await_input(int fd) {
    sigset_t program_mask;
    ::pthread_sigmask(SIG_BLOCK, &armed, &program_mask);
    int result = 0;
    pollfd p{fd, POLLIN, 0};
    // Another signal that interrupts the wait is none of ours: wait again.
    while (!noted && ::ppoll(&p, 1, nullptr, &program_mask) < 0) {
        if (errno != EINTR) {
            result = errno;
            break;
        }
    }
    ::pthread_sigmask(SIG_SETMASK, &program_mask, nullptr);
    return noted ? EINTR : result;
}

struct sigaction raise_default(int sig) {
    struct sigaction act = {};
    struct sigaction replaced = {};
    act.sa_handler = SIG_DFL;
    sigemptyset(&act.sa_mask);
    ::sigaction(sig, &act, &replaced);
    sigset_t just_this;
    sigemptyset(&just_this);
    sigaddset(&just_this, sig);
    ::sigprocmask(SIG_UNBLOCK, &just_this, nullptr);
    ::raise(sig);
    return replaced;
}

void end_by(int sig) {
    release_keyboard();
    raise_default(sig);
    _exit(128 + sig);  // only if the signal could not end the process
}

}  // namespace internal

void end_input_on_interrupt() {
    arrange_exit();
    struct sigaction act = {};
    act.sa_handler = note_interrupt;
    sigemptyset(&act.sa_mask);
    // One at a time, so that the second is seen as the second. No
    // SA_RESTART: a read waiting for input must come back to look.
    for (int sig : kInterrupts) sigaddset(&act.sa_mask, sig);
    sigemptyset(&armed);
    for (int sig : kInterrupts) {
        if (ours_to_take(sig) && ::sigaction(sig, &act, nullptr) == 0) {
            sigaddset(&armed, sig);
            any_armed = true;
        }
    }
}

}  // namespace textio
