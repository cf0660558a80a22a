// Shared between the layer's own units; not for the programs.
#pragma once

#include "textio.h"

namespace textio::internal {

// Ctrl-Z, the end-of-text mark.
inline constexpr unsigned char kCtrlZ = 0x1A;

enum Flag : unsigned {
    kReader = 1u << 0,        // input stream
    kWriter = 1u << 1,        // output stream
    kStarted = 1u << 2,       // the kind of descriptor has been looked at
    kLineBuffered = 1u << 3,  // written out at every line end
    kDisk = 1u << 4,          // input is a regular file: only a final Ctrl-Z ends it
    kHeld = 1u << 5,          // `held` waits for the next read to decide its meaning
    kDrained = 1u << 6,       // the source has nothing more to give
    kEofSeen = 1u << 7,       // end-of-file indicator
    kError = 1u << 8,         // error indicator
};

// Makes an output stream ready for the fast path.
void start_writing(Stream& s, bool line_buffered);

// Open files, so that a normal end writes them out too.
void track(Stream& s);
void untrack(Stream& s);

// Lets Ctrl-Z typed at the foreground terminal reach standard input as a byte
// that ends the line, until release_keyboard() or a terminating signal.
void take_keyboard(int fd);
void release_keyboard();

}  // namespace textio::internal
