// Shared between the layer's own units; not for the programs. The tests and
// fuzz targets come in here too: they attach streams to any descriptor
// (attach, detach, descriptor), and reach the name checks (trim,
// check_name) and the choice of how lines go (lines_for).
//
// Words used with one meaning each: a stream *sends* when it hands bytes to
// the system (write(2)); flush() is the public name for sending what the
// buffer holds. A byte is *pending* while the next read decides what it
// means. The *source* of an input is what its descriptor reads.
#pragma once

#include <quillmarsh/textio.h>
#include <signal.h>
#include <sys/stat.h>

#include <string_view>

namespace textio::internal {

// Ctrl-Z, the end-of-text mark.
inline constexpr unsigned char kCtrlZ = 0x1A;

// Where nobody can tell how the bytes are grouped (reading a regular file,
// keeping back the complete lines of one call where they may go together),
// transfers this large save most of the system calls.
inline constexpr std::size_t kLargeBufferSize = 64 * 1024;

// How the descriptor lets a line-buffered stream send the complete lines of
// one call: one send of several lines must be an outcome that a send per line
// could also give under some timing.
enum class Lines {
    // A send per line end, as the character functions: a socket keeps every
    // send as a record or may refuse a large one, and other devices are
    // unknown.
    kEach,
    // Together while one send stays atomic (no more than PIPE_BUF, which the
    // stream's own buffer never exceeds): a pipe, where a larger send could
    // be torn by another writer's.
    kAtomic,
    // Together, up to the buffer's size: a regular file, a terminal (whose
    // writes are not interleaved with another writer's), /dev/null.
    kTogether,
};

// When an output stream sends what it holds: the stream's one policy, set
// when it starts writing and never derived again.
enum class Sending {
    // Fully buffered: when the buffer is full, and when flushed or closed.
    kWhenFull,
    // Line-buffered, a send per line end.
    kEachLine,
    // Line-buffered; within one call the complete lines may go in one send,
    // up to the buffer's size (a pipe's stream keeps its own 4096 bytes, no
    // more than a pipe keeps whole).
    kLinesTogether,
};

enum Flag : unsigned {
    kReader = 1u << 0,       // input stream
    kWriter = 1u << 1,       // output stream
    kStarted = 1u << 2,      // the kind of descriptor has been looked at
    kDisk = 1u << 3,         // input is a regular file: only a final Ctrl-Z ends it
    kPending = 1u << 4,      // `pending` waits for the next read to decide its meaning
    kSourceEnded = 1u << 5,  // the source has nothing more to give
    kEofSeen = 1u << 6,      // end-of-file indicator
    kError = 1u << 7,        // error indicator
    kNoQuickRead = 1u << 8,  // the source refuses a read that never waits (a terminal)
    kPipe = 1u << 9,         // the source is a pipe or FIFO, which tells how much it holds
    kSocket = 1u << 10,      // the source is a socket, read with recvmsg
    kRecords = 1u << 11,     // ... that keeps each send as a record of its own
};

// What a stream holds besides the fast path's pointers.
struct State {
    // The buffer in use: `own`, or a larger one where nobody can tell the
    // difference (see start_writing and start_reading).
    unsigned char* buf = nullptr;
    std::size_t size = kBufferSize;
    int fd = -1;
    unsigned flags = 0;
    Sending sending = Sending::kWhenFull;
    int failure = 0;            // errno of the first failure, 0 while all is well
    int read_failure = 0;       // a failed read's errno, recorded once what came before is read
    unsigned char pending = 0;  // a last byte whose meaning depends on what follows
    Stream* next = nullptr;     // chain of open files, written out at exit
    unsigned char own[kBufferSize] = {};
};

// The layer's way into a Stream.
struct Access {
    static constexpr Stream make(State& state) { return Stream(state); }
    static State& state(Stream& s) { return *s.state_; }
    static const State& state(const Stream& s) { return *s.state_; }
    static unsigned char*& read_at(Stream& s) { return s.read_; }
    static unsigned char*& read_end(Stream& s) { return s.read_end_; }
    static unsigned char*& write_at(Stream& s) { return s.write_; }
    static unsigned char*& write_end(Stream& s) { return s.write_end_; }
};

inline State& state(Stream& s) { return Access::state(s); }
inline const State& state(const Stream& s) { return Access::state(s); }

// A stream of its own allocation, as open() and attach() make them: null
// when there is no memory for it. Freed by free_stream(), which frees a
// larger buffer too.
Stream* new_stream();
void free_stream(Stream* s);

// Records a failure: sets the error indicator, keeps the first errno, drops
// what is buffered and sends every later write to the slow path.
void fail(Stream& s, int code);

// Blocks until a descriptor left non-blocking is ready again. Returns 0, or
// the errno of a failed wait.
int wait_ready(int fd, short events);

// How the lines of a line-buffered stream on `fd`, of the kind `st` tells,
// may go.
Lines lines_for(int fd, const struct stat& st);

// Makes an output stream ready for the fast path, and sets when it sends. A
// line-buffered stream whose lines may go together (Lines::kTogether) keeps
// them in `large` (of `size` bytes) if given; every other stream uses its own
// 4096 bytes.
void start_writing(Stream& s, bool line_buffered, Lines lines, unsigned char* large = nullptr,
                   std::size_t size = kBufferSize);

// Sends what the buffer holds to the descriptor. Returns 0 or the stream's
// failure.
int send_buffer(Stream& s);

// The name as open() uses it: without leading and trailing white space.
std::string_view trim(std::string_view name);

// 0 when a trimmed name is usable, else the errno that refuses it: EINVAL
// for an empty name or one that starts with a comma, ENAMETOOLONG for a name,
// or a full path once "." and ".." are resolved, of 260 characters or more.
int check_name(std::string_view name);

// Arranges, once, that the normal end sends what the streams hold, gives
// back the terminal and, where asked for, ends by a noted interrupt.
void arrange_exit();

// Open files, so that a normal end sends them too.
void track(Stream& s);
void untrack(Stream& s);

// Lets Ctrl-Z typed at the foreground terminal reach standard input as a byte
// that ends the line, until release_keyboard() or a terminating signal.
// release_keyboard() is safe in a signal handler.
void take_keyboard(int fd);
void release_keyboard();

// Whether `act` is the handler take_keyboard() puts on a signal that ends
// the process: it gives the terminal back on the way to the default action.
bool is_keyboard_handler(const struct sigaction& act);

// Whether end_input_on_interrupt() has taken over an interrupt.
bool interrupts_end_input();
// The interrupt that end_input_on_interrupt() has noted, or 0.
int interrupt_noted();
// Waits until `fd` has input, where an interrupt ends the input (called only
// then): EINTR once one has been noted, even one that arrived just before the
// wait began. Returns 0 when input is ready, EINTR, or the errno of a failed
// wait.
int await_input(int fd);
// Puts the default action back on `sig`, lets the signal through and raises
// it, as if it had come with no handler in place; returns the action it
// replaced, for a stop that the process comes back from. Safe in a signal
// handler.
struct sigaction raise_default(int sig);
// Gives the terminal back and ends the process by `sig`, as its default
// action would. Safe in a signal handler.
[[noreturn]] void end_by(int sig);

// A stream on any descriptor, for tests and fuzz targets: an input (a disk
// file's rules for Ctrl-Z if `disk`, else as the descriptor's kind says), or
// an output set up as `line_buffered` and `lines` say, keeping lines that go
// together in a buffer of `size` bytes.
struct Setup {
    bool input = false;
    bool disk = false;
    bool line_buffered = false;
    Lines lines = Lines::kTogether;
    std::size_t size = kBufferSize;
};
Stream* attach(int fd, const Setup& setup);
// Frees an attached stream without writing anything out or closing its
// descriptor.
void detach(Stream* s);
// The descriptor a stream reads or writes.
int descriptor(const Stream& s);

}  // namespace textio::internal
