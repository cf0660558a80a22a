// Waiting for a descriptor: plainly, and, where an interrupt ends the input,
// in the guarded wait.
//
// Looking at the interrupt's note and then waiting for input would leave a
// window: an interrupt that lands between the two is noted, but the wait goes
// on until more input comes. So the interrupts are blocked while the note is
// looked at, and let through only inside the wait itself (ppoll with the
// program's own mask), where one that was blocked meanwhile ends the wait at
// once.
#include <poll.h>
#include <signal.h>

#include <cerrno>

#include "internal.h"

namespace textio::internal {

int wait_for(int fd, short events) {
    pollfd p{fd, events, 0};
    if (::poll(&p, 1, -1) < 0 && errno != EINTR) return errno;
    return 0;
}

int await_input(int fd) {
    sigset_t program_mask;
    if (int e = ::pthread_sigmask(SIG_BLOCK, &interrupt_mask(), &program_mask)) return e;
    int result = 0;
    pollfd p{fd, POLLIN, 0};
    // Another signal that interrupts the wait is none of ours: wait again.
    while (!interrupt_noted() && ::ppoll(&p, 1, nullptr, &program_mask) < 0) {
        if (errno != EINTR) {
            result = errno;
            break;
        }
    }
    // Putting back the mask that was in place cannot fail.
    ::pthread_sigmask(SIG_SETMASK, &program_mask, nullptr);
    return interrupt_noted() ? EINTR : result;
}

}  // namespace textio::internal
