// Ctrl-Z at the keyboard. A terminal's line discipline treats Ctrl-Z as the
// suspend key and never delivers it; text streams need it as the end-of-text
// byte. While standard input is read from the foreground terminal, the suspend
// key is switched off and Ctrl-Z made an end-of-line key too, so that typing
// it hands the line over at once.
//
// The user's settings come back at the end of the run, when a signal ends the
// process, and while a stop signal holds it; on continuing in the foreground
// the keyboard is taken again.
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "internal.h"

namespace textio::internal {

namespace {

termios saved;
int keyboard_fd = -1;
volatile sig_atomic_t taken = 0;

// Every signal whose default action ends the process and that a handler can
// catch. SIGPIPE and SIGXFSZ are ignored from the start (see stream.cpp).
constexpr int kEndingSignals[] = {
    SIGHUP,  SIGINT,  SIGQUIT, SIGILL,    SIGTRAP, SIGABRT,   SIGBUS,  SIGFPE, SIGUSR1, SIGSEGV,
    SIGUSR2, SIGALRM, SIGTERM, SIGSTKFLT, SIGXCPU, SIGVTALRM, SIGPROF, SIGIO,  SIGPWR,  SIGSYS,
};
constexpr int kStopSignals[] = {SIGTSTP, SIGTTIN, SIGTTOU};

// Ctrl-Z must end a line: the first end-of-line slot if it is free, else the
// second, which is taken over if need be and given back with the rest.
termios with_ctrl_z(termios t) {
    t.c_cc[VSUSP] = _POSIX_VDISABLE;
    if (t.c_cc[VEOL] == kCtrlZ || t.c_cc[VEOL2] == kCtrlZ) return t;
    if (t.c_cc[VEOL] == _POSIX_VDISABLE) {
        t.c_cc[VEOL] = kCtrlZ;
    } else {
        t.c_cc[VEOL2] = kCtrlZ;
    }
    return t;
}

// The terminal as some run of ours leaves it while it reads: those settings
// are not the user's, and giving them back is that run's job.
bool is_taken(const termios& t) {
    return t.c_cc[VSUSP] == _POSIX_VDISABLE && (t.c_cc[VEOL] == kCtrlZ || t.c_cc[VEOL2] == kCtrlZ);
}

// Field by field: tcgetattr leaves the structure's padding as it was.
bool same_settings(const termios& a, const termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && a.c_line == b.c_line &&
           std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0 &&
           ::cfgetispeed(&a) == ::cfgetispeed(&b) && ::cfgetospeed(&a) == ::cfgetospeed(&b);
}

bool in_foreground(int fd) { return ::tcgetpgrp(fd) == ::getpgrp(); }

// Puts our change of `saved` on the terminal. Marked taken before the
// change, so that a signal arriving in between still restores; putting back
// unchanged settings does no harm.
void put_ours() {
    termios ours = with_ctrl_z(saved);
    taken = 1;
    if (::tcsetattr(keyboard_fd, TCSANOW, &ours) != 0) taken = 0;
}

// Reads the user's settings and puts ours in their place. Only for a terminal
// whose foreground we are (changing a terminal from the background stops
// us), and not when another run has taken it already.
void save_and_change(int fd) {
    termios t;
    if (!in_foreground(fd) || ::tcgetattr(fd, &t) != 0 || is_taken(t)) return;
    saved = t;
    keyboard_fd = fd;
    put_ours();
}

// After a stop: the user may have changed the settings meanwhile, and those
// become the ones to give back, unless what the terminal holds now is our own
// change, put back by a shell that resumed us.
void retake() {
    termios now;
    if (!in_foreground(keyboard_fd) || ::tcgetattr(keyboard_fd, &now) != 0) return;
    termios ours = with_ctrl_z(saved);
    if (!same_settings(now, ours)) saved = now;
    put_ours();
}

extern "C" void restore_and_reraise(int sig) {
    int saved_errno = errno;
    if (taken) ::tcsetattr(keyboard_fd, TCSANOW, &saved);
    // SA_RESETHAND has put the default action back. The signal stays blocked
    // until this handler returns, then ends the process as it would have.
    ::raise(sig);
    errno = saved_errno;
}

extern "C" void stop_with_user_settings(int sig) {
    int saved_errno = errno;
    bool was_taken = taken;
    if (was_taken) {
        taken = 0;
        ::tcsetattr(keyboard_fd, TCSANOW, &saved);
    }
    // Stop as the default action would, then carry on from here on continue,
    // with the signal blocked again until the handler returns.
    struct sigaction ours = raise_default(sig);
    sigset_t just_this;
    sigemptyset(&just_this);
    sigaddset(&just_this, sig);
    ::sigprocmask(SIG_BLOCK, &just_this, nullptr);
    ::sigaction(sig, &ours, nullptr);
    if (was_taken) retake();
    errno = saved_errno;
}

// Handlers go only on signals still at their default action: one that is
// ignored or handled already is someone else's choice.
void guard(int sig, void (*handler)(int), int flags) {
    struct sigaction old;
    if (::sigaction(sig, nullptr, &old) != 0 || old.sa_handler != SIG_DFL) return;
    struct sigaction act = {};
    act.sa_handler = handler;
    act.sa_flags = flags;
    sigemptyset(&act.sa_mask);
    ::sigaction(sig, &act, nullptr);
}

void guard_signals() {
    for (int sig : kEndingSignals) guard(sig, restore_and_reraise, SA_RESETHAND);
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) guard(sig, restore_and_reraise, SA_RESETHAND);
    // SA_RESTART: a read interrupted by a stop goes on reading after it.
    for (int sig : kStopSignals) guard(sig, stop_with_user_settings, SA_RESTART);
}

}  // namespace

void take_keyboard(int fd) {
    if (!in_foreground(fd)) return;
    arrange_exit();
    guard_signals();
    save_and_change(fd);
}

bool is_keyboard_handler(const struct sigaction& act) {
    return act.sa_handler == restore_and_reraise;
}

void release_keyboard() {
    if (!taken) return;
    taken = 0;
    // Nothing is left to do if the terminal refuses: it has gone.
    ::tcsetattr(keyboard_fd, TCSANOW, &saved);
}

}  // namespace textio::internal
