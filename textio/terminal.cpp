// Ctrl-Z at the keyboard. A terminal's line discipline treats Ctrl-Z as the
// suspend key and never delivers it; text streams need it as the end-of-text
// byte. While standard input is read from the foreground terminal, the layer
// borrows the terminal: the suspend key is switched off and Ctrl-Z made an
// end-of-line key too, so that typing it hands the line over at once.
//
// What is given back is the user's settings: at the normal end, at the
// close of standard input, and from the signal handlers (signals.cpp) when a
// signal ends the process or stops it; continuing in the foreground borrows
// the terminal again.
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <cstring>

#include "internal.h"

namespace textio::internal {

namespace {

termios saved;
int keyboard_fd = -1;
volatile sig_atomic_t borrowed = 0;

// Ctrl-Z must end a line: the first end-of-line slot if it is free, else the
// second, which is borrowed too if need be and given back with the rest.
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
bool is_borrowed(const termios& t) {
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

// Puts our change of `saved` on the terminal. Marked borrowed before the
// change, so that a signal arriving in between still gives back; putting
// back unchanged settings does no harm.
void put_ours() {
    termios ours = with_ctrl_z(saved);
    borrowed = 1;
    if (::tcsetattr(keyboard_fd, TCSANOW, &ours) != 0) borrowed = 0;
}

}  // namespace

bool is_foreground_terminal(int fd) { return ::isatty(fd) && in_foreground(fd); }

// Changing a terminal from the background would stop us; one that another
// run has borrowed already holds no settings of the user's.
void borrow_keyboard(int fd) {
    termios t;
    if (!in_foreground(fd) || ::tcgetattr(fd, &t) != 0 || is_borrowed(t)) return;
    arrange_exit();
    saved = t;
    keyboard_fd = fd;
    put_ours();
}

bool give_back_keyboard() {
    if (!borrowed) return false;
    borrowed = 0;
    // Nothing is left to do if the terminal refuses: it has gone.
    ::tcsetattr(keyboard_fd, TCSANOW, &saved);
    return true;
}

// After a stop: the user may have changed the settings meanwhile, and those
// become the ones to give back, unless what the terminal holds now is our own
// change, put back by a shell that continued us.
void borrow_again() {
    termios now;
    if (!in_foreground(keyboard_fd) || ::tcgetattr(keyboard_fd, &now) != 0) return;
    termios ours = with_ctrl_z(saved);
    if (!same_settings(now, ours)) saved = now;
    put_ours();
}

}  // namespace textio::internal
