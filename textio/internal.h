// Shared by the layer's own units, and by its tests and fuzz targets, which
// attach streams to any descriptor and reach the name rules and the sending
// policies; not for the programs. Words used here with one meaning each:
//
// - send: hand what a buffer holds to the system (write(2)); flush() is the
//   public name for sending what the buffer holds.
// - store: put characters, translated, into a stream's buffer.
// - kept lines: the complete lines of one call that a line-buffered stream
//   keeps back, to send them together.
// - ready: characters that a stream's buffer holds for reading.
// - take: consume ready characters.
// - pending: a last byte whose meaning the next read decides (a CR, or a
//   disk file's Ctrl-Z).
// - source: what an input stream's descriptor reads.
// - quick read: a read that asks the source only for what it holds ready,
//   and never waits.
// - guarded wait: the wait for input that a noted interrupt ends, even one
//   that arrived just before the wait began.
// - note: what the interrupt handler leaves for the reads to find.
// - catch: put a handler of the layer's on a signal.
// - borrow: change the terminal's settings while standard input reads it;
//   give back: put the user's settings back.
// - failure: a failed read or write. The error indicator tells of one; the
//   stream keeps the errno of the first.
#pragma once

#include <quillmarsh/textio.h>
#include <signal.h>
#include <sys/stat.h>

#include <string_view>

namespace textio::internal {

// Ctrl-Z, the end-of-text mark.
inline constexpr unsigned char kCtrlZ = 0x1A;

// Where nobody can tell how the bytes are grouped (reading a regular file,
// sending the kept lines where they may go together), transfers this large
// save most of the system calls.
inline constexpr std::size_t kLargeBufferSize = 64 * 1024;

// When an output stream sends: its one policy, set when it starts writing.
// Sending the kept lines of one call together must be an outcome that a send
// per line could also give, under some timing, on the descriptor.
enum class Sending {
    // Fully buffered: when the buffer is full, and when flushed or closed.
    kWhenFull,
    // Line-buffered, a send per line end, as the character functions: a
    // socket keeps every send as a record, and other devices are unknown.
    kEachLine,
    // Line-buffered; the kept lines go together while one send stays whole
    // (no more than PIPE_BUF, which the stream's own buffer never exceeds):
    // a pipe, where a larger send could be torn by another writer's.
    kLinesAtomic,
    // Line-buffered; the kept lines go together, up to a large buffer's
    // size: a regular file, a terminal (whose writes are not interleaved
    // with another writer's), /dev/null.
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
    kFailed = 1u << 7,       // error indicator: a read or write failed
    kNoQuickRead = 1u << 8,  // the source refuses the quick read (a terminal)
    kPipe = 1u << 9,         // the source is a pipe or FIFO, which tells how much it holds
    kSocket = 1u << 10,      // the source is a socket, read with recvmsg
    kRecords = 1u << 11,     // ... that keeps each send as a record of its own
};

}  // namespace textio::internal

namespace textio {

// What a stream holds besides the fast path's pointers.
struct StreamState {
    // The buffer in use: `own`, or a larger one where nobody can tell the
    // difference (see start_writing and start_reading).
    unsigned char* buf = nullptr;
    std::size_t size = kBufferSize;
    int fd = -1;
    unsigned flags = 0;
    internal::Sending sending = internal::Sending::kWhenFull;
    int failure = 0;            // errno of the first failure, 0 while all is well
    int read_failure = 0;       // a failed read's errno, recorded once what came before is read
    unsigned char pending = 0;  // a last byte whose meaning depends on what follows
    Stream* next = nullptr;     // chain of open files, sent at the normal end
    unsigned char own[kBufferSize] = {};
};

// The layer's way into a Stream.
struct StreamAccess {
    static constexpr Stream make(StreamState& state) { return Stream(state); }
    static StreamState& state(Stream& s) { return *s.state_; }
    static const StreamState& state(const Stream& s) { return *s.state_; }
    static unsigned char*& read_at(Stream& s) { return s.read_; }
    static unsigned char*& read_end(Stream& s) { return s.read_end_; }
    static unsigned char*& write_at(Stream& s) { return s.write_; }
    static unsigned char*& write_end(Stream& s) { return s.write_end_; }
};

}  // namespace textio

namespace textio::internal {

using State = StreamState;
using Access = StreamAccess;

inline State& state(Stream& s) { return Access::state(s); }
inline const State& state(const Stream& s) { return Access::state(s); }

// memory.cpp: a stream of its own allocation, as open() and attach() make
// them; null when there is no memory for it. free_stream() frees a larger
// buffer too.
Stream* new_stream();
void free_stream(Stream* s);

// indicators.cpp: records a failure: sets the error indicator, keeps the
// first errno, drops what is buffered and sends every later write to the
// slow path.
void fail(Stream& s, int code);

// standard.cpp: whether `s` is standard input, output or error, which live
// as long as the program; and a standard output stream's start at its first
// write, which chooses its buffering.
bool is_standard(const Stream& s);
void start_standard(Stream& s);

// exit.cpp: arranges, once, that the normal end sends what the streams hold,
// gives back the terminal and, where asked for, ends by a noted interrupt.
void arrange_exit();
// Open files, so that the normal end sends them too.
void track(Stream& s);
void untrack(Stream& s);

// write.cpp: how a line-buffered stream on `fd`, of the kind `st` tells,
// sends its kept lines.
Sending sending_for_lines(int fd, const struct stat& st);
// Makes an output stream ready for the fast path, with its policy. A stream
// whose kept lines go together up to a large buffer
// (Sending::kLinesTogether) keeps them in `large` (of `size` bytes) if
// given; every other stream uses its own 4096 bytes.
void start_writing(Stream& s, Sending sending, unsigned char* large = nullptr,
                   std::size_t size = kBufferSize);
// Sends what the buffer holds. Returns 0 or the stream's failure.
int send_buffer(Stream& s);
// Stores the longest leading part of the n characters that the stream stores
// without sending anything, and returns its length; when that is less than
// n, the next character makes the stream send. A failed stream stores
// nothing. `stored` is set to the bytes stored for that part, as they will
// reach the system, valid until the stream's next operation.
std::size_t fill_without_sending(Stream& s, const char* p, std::size_t n, std::string_view& stored);
// Writes text in the form in which fill_without_sending stored it for
// another stream: means what writing the characters it was stored for
// means, without translating them again. Each LF ends a line, and the CR
// before it belongs to that line end.
int write_stored(Stream& s, std::string_view stored);

// names.cpp: the name as open() uses it, without leading and trailing white
// space; and 0 when a trimmed name is usable, else the errno that refuses
// it: EINVAL for an empty name or one that starts with a comma,
// ENAMETOOLONG for a name, or a full path once "." and ".." are resolved, of
// 260 characters or more.
inline constexpr std::size_t kPathLimit = 260;
std::string_view trim(std::string_view name);
int check_name(std::string_view name);

// wait.cpp: waits until `fd` is ready for `events` or a signal interrupts
// the wait; returns 0 (the caller tries its call again), or the errno of a
// failed wait.
int wait_for(int fd, short events);
// The guarded wait, where an interrupt ends the input: returns 0 when `fd`
// has input (or its end), EINTR once an interrupt is noted, even one that
// arrived just before the wait began, or the errno of a failed wait.
int await_input(int fd);

// terminal.cpp: whether `fd` is a terminal in whose foreground this process
// runs. Borrowing it lets Ctrl-Z typed there reach standard input as a byte
// that ends the line, until give_back_keyboard(), which returns whether it
// was borrowed; borrow_again() borrows it after a stop. Both are
// safe in a signal handler.
bool is_foreground_terminal(int fd);
void borrow_keyboard(int fd);
bool give_back_keyboard();
void borrow_again();

// signals.cpp: catches every signal that ends the process (and the stop
// signals) that is still at its default action, so that the terminal is
// given back first.
void catch_ending_signals();
// Whether end_input_on_interrupt() has caught an interrupt; the interrupt
// it has noted, or 0; and the mask of the interrupts it caught.
bool interrupts_end_input();
int interrupt_noted();
const sigset_t& interrupt_mask();
// Gives the terminal back and ends the process by `sig`, as its default
// action would. Safe in a signal handler.
[[noreturn]] void end_by(int sig);

// attach.cpp: a stream on any descriptor, for tests and fuzz targets: an
// input (a disk file's rules for Ctrl-Z if `disk`, else as the descriptor's
// kind says), or an output that sends as `sending` says, keeping lines that
// go together in a buffer of `size` bytes.
struct Setup {
    bool input = false;
    bool disk = false;
    Sending sending = Sending::kWhenFull;
    std::size_t size = kBufferSize;
};
Stream* attach(int fd, const Setup& setup);
// Frees an attached stream without sending anything or closing its
// descriptor.
void detach(Stream* s);
// The descriptor a stream reads or writes.
int descriptor(const Stream& s);

}  // namespace textio::internal
