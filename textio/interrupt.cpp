// An interrupt that ends the input rather than the process. The handler only
// notes the signal; reads look at the note, so the program finishes as at
// the end of its input and writes out everything it has read. A write in
// progress is completed, never repeated: an interrupted write goes on from
// where it stopped. At the normal end the process ends by the signal, as the
// shell expects of an interrupted command.
#include <signal.h>
#include <unistd.h>

#include "internal.h"

namespace textio {

using namespace internal;

namespace {

volatile sig_atomic_t noted = 0;

constexpr int kInterrupts[] = {SIGINT, SIGTERM, SIGHUP};

// A second interrupt: the run may be stuck writing to a reader that never
// reads, so it ends now, the terminal given back first.
extern "C" void note_interrupt(int sig) {
    if (noted == 0) {
        noted = sig;
        return;
    }
    end_by(sig);
}

}  // namespace

namespace internal {

int interrupt_noted() { return noted; }

void end_by(int sig) {
    release_keyboard();
    struct sigaction act {};
    act.sa_handler = SIG_DFL;
    sigemptyset(&act.sa_mask);
    ::sigaction(sig, &act, nullptr);
    sigset_t just_this;
    sigemptyset(&just_this);
    sigaddset(&just_this, sig);
    ::sigprocmask(SIG_UNBLOCK, &just_this, nullptr);
    ::raise(sig);
    _exit(128 + sig);  // only if the signal could not end the process
}

}  // namespace internal

void end_input_on_interrupt() {
    struct sigaction act {};
    act.sa_handler = note_interrupt;
    sigemptyset(&act.sa_mask);
    // One at a time, so that the second is seen as the second. No
    // SA_RESTART: a read waiting for input must come back to look.
    for (int sig : kInterrupts) sigaddset(&act.sa_mask, sig);
    for (int sig : kInterrupts) {
        struct sigaction old;
        // One that is ignored or handled already is someone else's choice.
        if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) {
            ::sigaction(sig, &act, nullptr);
        }
    }
}

}  // namespace textio
