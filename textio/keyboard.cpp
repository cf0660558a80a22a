// Ctrl-Z at the keyboard. A terminal's line discipline treats Ctrl-Z as the
// suspend key and never delivers it; text streams need it as the end-of-text
// byte. While standard input is read from the foreground terminal, the suspend
// key is switched off and Ctrl-Z made an end-of-line key too, so that typing
// it hands the line over at once. The terminal gets its settings back at the
// end of the run, or when a signal ends the process.
#include <termios.h>
#include <unistd.h>

#include <csignal>

#include "internal.h"

namespace textio::internal {

namespace {

termios saved;
int keyboard_fd = -1;
volatile sig_atomic_t taken = 0;

constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

extern "C" void restore_and_reraise(int sig) {
    if (taken) ::tcsetattr(keyboard_fd, TCSANOW, &saved);
    // SA_RESETHAND has put the default action back. The signal stays blocked
    // until this handler returns, then ends the process as it would have.
    ::raise(sig);
}

void guard_signals() {
    struct sigaction act {};
    act.sa_handler = restore_and_reraise;
    act.sa_flags = SA_RESETHAND;
    sigemptyset(&act.sa_mask);
    for (int sig : kEndingSignals) {
        struct sigaction old;
        // A signal that is ignored or handled already is someone else's choice.
        if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) {
            ::sigaction(sig, &act, nullptr);
        }
    }
}

}  // namespace

void take_keyboard(int fd) {
    termios t;
    if (::tcgetattr(fd, &t) != 0) return;  // not a terminal after all
    saved = t;
    keyboard_fd = fd;
    t.c_cc[VSUSP] = _POSIX_VDISABLE;
    if (t.c_cc[VEOL] == _POSIX_VDISABLE) t.c_cc[VEOL] = kCtrlZ;
    guard_signals();
    // Marked before the change, so that a signal arriving in between still
    // restores; putting back unchanged settings does no harm.
    taken = 1;
    if (::tcsetattr(fd, TCSANOW, &t) != 0) taken = 0;
}

void release_keyboard() {
    if (!taken) return;
    taken = 0;
    // Nothing is left to do if the terminal refuses: it has gone.
    ::tcsetattr(keyboard_fd, TCSANOW, &saved);
}

}  // namespace textio::internal
