// The standard streams: standard input, standard output and the display, each
// on its descriptor from the start, and how an output stream chooses its
// buffering at its first write.
#include <sys/stat.h>

#include "internal.h"

namespace textio {

using namespace internal;

namespace {

constinit State in_state{.fd = 0, .flags = kReader};
constinit State out_state{.fd = 1, .flags = kWriter};
constinit State err_state{.fd = 2, .flags = kWriter};

// Room for the kept lines of one call on a line-buffered standard stream;
// pages never touched cost no memory.
constinit unsigned char out_lines[kLargeBufferSize];
constinit unsigned char err_lines[kLargeBufferSize];

}  // namespace

constinit Stream in = Access::make(in_state);
constinit Stream out = Access::make(out_state);
constinit Stream err = Access::make(err_state);

namespace internal {

bool is_standard(const Stream& s) { return &s == &in || &s == &out || &s == &err; }

// The display is line-buffered wherever it points, standard output on a
// character device only.
void start_standard(Stream& s) {
    arrange_exit();
    int fd = state(s).fd;
    struct stat kind;
    bool known = ::fstat(fd, &kind) == 0;
    Sending sending = Sending::kWhenFull;
    if (&s == &err || (known && S_ISCHR(kind.st_mode))) {
        sending = known ? sending_for_lines(fd, kind) : Sending::kEachLine;
    }
    start_writing(s, sending, &s == &err ? err_lines : out_lines, kLargeBufferSize);
}

}  // namespace internal

}  // namespace textio
