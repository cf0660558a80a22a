// Shared between the layer's own units; not for the programs.
#pragma once

#include <quillmarsh/textio.h>

#include <string_view>

namespace textio::internal {

// Ctrl-Z, the end-of-text mark.
inline constexpr unsigned char kCtrlZ = 0x1A;

// Where nobody can tell how the bytes are grouped (reading a regular file,
// writing a regular file that no other output shares), transfers this large
// save most of the system calls.
inline constexpr std::size_t kLargeBufferSize = 64 * 1024;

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
    kOwnsBuffer = 1u << 9,    // `buf` was allocated for this stream
};

// Records a failure: sets the error indicator, keeps the first errno, drops
// what is buffered and sends every later write to the slow path.
void fail(Stream& s, int code);

// Blocks until a descriptor left non-blocking is ready again. Returns 0, or
// the errno of a failed wait.
int wait_ready(int fd, short events);

// Makes an output stream ready for the fast path, with `buffer` of `size`
// bytes (null: the stream's own 4096).
void start_writing(Stream& s, bool line_buffered, unsigned char* buffer = nullptr,
                   std::size_t size = kBufferSize);

// Writes [buf, wpos) to the descriptor. Returns 0 or the stream's failure.
int drain(Stream& s);

// The name as open() uses it: without leading and trailing white space.
std::string_view trim(std::string_view name);

// 0 when a trimmed name is usable, else the errno that refuses it: EINVAL
// for an empty name or one that starts with a comma, ENAMETOOLONG for a name,
// or a full path once "." and ".." are resolved, of 260 characters or more.
int check_name(std::string_view name);

// Open files, so that a normal end writes them out too.
void track(Stream& s);
void untrack(Stream& s);

// Lets Ctrl-Z typed at the foreground terminal reach standard input as a byte
// that ends the line, until release_keyboard() or a terminating signal.
void take_keyboard(int fd);
void release_keyboard();

}  // namespace textio::internal
