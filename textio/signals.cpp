// The signals that the layer catches, and only where the program reads the
// foreground terminal or asks for it:
// - a signal that would end the process gives the terminal back first, then
//   ends it as its default action would;
// - a stop gives the terminal back while the process is stopped, and borrows
//   it again when the process continues;
// - an interrupt, once end_input_on_interrupt() is called, is noted, to end
//   the input rather than the process. A write in progress is completed,
//   never repeated: an interrupted write goes on from where it stopped.
// A signal that the program ignores or handles is its own, and left alone.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "internal.h"

namespace textio {

using namespace internal;

namespace {

// Every signal whose default action ends the process and that a handler can
// catch, but the two that ignore_write_signals() is for. Some are not on
// every architecture: SIGSTKFLT is not on MIPS, which has SIGEMT instead.
constexpr int kEndingSignals[] = {
    SIGHUP,    SIGINT,  SIGQUIT, SIGILL,  SIGTRAP,   SIGABRT, SIGBUS, SIGFPE, SIGUSR1, SIGSEGV,
    SIGUSR2,   SIGALRM, SIGTERM, SIGXCPU, SIGVTALRM, SIGPROF, SIGIO,  SIGPWR, SIGSYS,
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
#ifdef SIGEMT
    SIGEMT,
#endif
};
constexpr int kStopSignals[] = {SIGTSTP, SIGTTIN, SIGTTOU};
constexpr int kInterrupts[] = {SIGINT, SIGTERM, SIGHUP};

volatile sig_atomic_t noted = 0;
// The interrupts caught to end the input: blocked while the note is looked at.
sigset_t caught_interrupts;
bool interrupts_caught = false;

// Puts the default action back on `sig`, lets the signal through and raises
// it, as if it had come with no handler in place; returns the action it
// replaced, for a stop that the process comes back from. Safe in a signal
// handler. The calls cannot fail: the signal is valid, and the action too.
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

extern "C" void give_back_and_end(int sig) {
    int saved_errno = errno;
    give_back_keyboard();
    // SA_RESETHAND has put the default action back. The signal stays blocked
    // until this handler returns, then ends the process as it would have.
    ::raise(sig);
    errno = saved_errno;
}

extern "C" void stop_with_user_settings(int sig) {
    int saved_errno = errno;
    bool was_borrowed = give_back_keyboard();
    // Stop as the default action would, then carry on from here on continue,
    // with the signal blocked again until the handler returns.
    struct sigaction ours = raise_default(sig);
    sigset_t just_this;
    sigemptyset(&just_this);
    sigaddset(&just_this, sig);
    ::sigprocmask(SIG_BLOCK, &just_this, nullptr);
    ::sigaction(sig, &ours, nullptr);
    if (was_borrowed) borrow_again();
    errno = saved_errno;
}

// A second interrupt: the run may be stuck writing to a reader that never
// reads, so it ends now, the terminal given back first.
extern "C" void note_interrupt(int sig) {
    if (noted == 0) {
        noted = sig;
        return;
    }
    end_by(sig);
}

// Puts `handler` on `sig` while it is at its default action. A signal that
// the system keeps to itself (an emulator's own) refuses a handler: it stays
// at its default, and nothing of ours could run on it anyway.
void catch_at_default(int sig, void (*handler)(int), int flags) {
    struct sigaction old;
    if (::sigaction(sig, nullptr, &old) != 0 || old.sa_handler != SIG_DFL) return;
    struct sigaction act = {};
    act.sa_handler = handler;
    act.sa_flags = flags;
    sigemptyset(&act.sa_mask);
    ::sigaction(sig, &act, nullptr);
}

// An interrupt is ours to catch at its default action, or at the keyboard's
// handler, which only gives the terminal back on the way to that default (or
// at ours already).
bool ours_to_catch(int sig) {
    struct sigaction old;
    if (::sigaction(sig, nullptr, &old) != 0) return false;
    return old.sa_handler == SIG_DFL || old.sa_handler == note_interrupt ||
           old.sa_handler == give_back_and_end;
}

}  // namespace

namespace internal {

void catch_ending_signals() {
    for (int sig : kEndingSignals) catch_at_default(sig, give_back_and_end, SA_RESETHAND);
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) {
        catch_at_default(sig, give_back_and_end, SA_RESETHAND);
    }
    // SA_RESTART: a read interrupted by a stop goes on reading after it.
    for (int sig : kStopSignals) catch_at_default(sig, stop_with_user_settings, SA_RESTART);
}

bool interrupts_end_input() { return interrupts_caught; }

int interrupt_noted() { return noted; }

const sigset_t& interrupt_mask() { return caught_interrupts; }

void end_by(int sig) {
    give_back_keyboard();
    raise_default(sig);
    _exit(128 + sig);  // only if the signal could not end the process
}

}  // namespace internal

void ignore_write_signals() {
    // SIG_IGN on a valid signal cannot be refused.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
}

void end_input_on_interrupt() {
    arrange_exit();
    struct sigaction act = {};
    act.sa_handler = note_interrupt;
    sigemptyset(&act.sa_mask);
    // One at a time, so that the second is seen as the second. No
    // SA_RESTART: a read waiting for input must come back to look.
    for (int sig : kInterrupts) sigaddset(&act.sa_mask, sig);
    sigemptyset(&caught_interrupts);
    for (int sig : kInterrupts) {
        if (ours_to_catch(sig) && ::sigaction(sig, &act, nullptr) == 0) {
            sigaddset(&caught_interrupts, sig);
            interrupts_caught = true;
        }
    }
}

}  // namespace textio
