// The normal end. Once the layer has been used, exit sends what every stream
// holds, standard output first, gives the terminal back, and, where the
// program asked for it, ends the process by a noted interrupt.
#include <cstdlib>

#include "internal.h"

namespace textio::internal {

namespace {

Stream* open_files = nullptr;
bool exit_arranged = false;

void at_exit() {
    give_back_keyboard();
    // Past the end of main nobody is left to report a failure; the programs
    // that care flush before they return.
    flush(out);
    flush(err);
    for (Stream* s = open_files; s; s = state(*s).next) flush(*s);
    // An interrupted run has finished as at the end of its input; the shell
    // must still see an interrupted command.
    if (int sig = interrupt_noted()) end_by(sig);
}

}  // namespace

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

}  // namespace textio::internal
