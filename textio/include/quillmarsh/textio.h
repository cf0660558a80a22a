// Buffered text streams with the line-end and end-of-text conventions that
// the programs were written for: every LF written reaches the system as
// CR LF, CR LF read comes back as LF, Ctrl-Z ends text, each stream has a
// 4096-byte buffer, and the display (standard error) is line-buffered. A
// stream *sends* when it hands what its buffer holds to the system.
//
// One convention for results; the stream always comes first:
// - get() and put() return the character (0 to 255), or kEof, which is none
//   of them: at the end of the input, after a read error, or once the stream
//   has failed; eof() and error() tell which.
// - read() returns how many characters it read, ready() the characters ready
//   to be read; fewer, or none, at the end or after an error.
// - Every other operation that writes (write, print, vprint, put_line, flush,
//   close) returns 0 while every write to the stream so far has succeeded,
//   else the errno of its first failure, which is kept. A failed stream drops
//   the failed block and everything written to it later.
// - open() returns the stream, or null with the Refusal that says why.
//
// Nothing here prints a diagnostic: the caller decides what the user sees,
// with describe() for the text.
//
// What the layer does to the process, and only then:
// - At the normal end (exit, or a return from main), once the layer has
//   been used, every stream sends what it holds, standard output first, as
//   C's streams do.
// - Reading standard input from the terminal in whose foreground the program
//   runs borrows the terminal: its suspend key is off and Ctrl-Z ends a line,
//   so that typing it ends the input. The user's settings come back at the
//   normal end, when standard input is closed, while a stop signal holds the
//   program, and before any signal at its default action ends it: to that end
//   the layer catches those signals (not one the program ignores or handles).
// - ignore_write_signals() and end_input_on_interrupt(), when called.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <string_view>

namespace textio {

inline constexpr int kEof = -1;
inline constexpr std::size_t kBufferSize = 4096;

struct StreamState;   // what a stream holds: the layer's own
struct StreamAccess;  // the layer's way into a stream

// A text stream: the standard streams below, or a file from open(). Used by
// reference; what it holds is the layer's own. Only the inline get(), put()
// and take() look inside, at the characters ready to be read and the room
// left to write.
class Stream {
  public:
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

  private:
    friend int get(Stream& s);
    friend int put(Stream& s, int c);
    friend void take(Stream& s, std::size_t n);
    friend struct StreamAccess;

    constexpr explicit Stream(StreamState& state) : state_(&state) {}

    static int get_slow(Stream& s);
    static int put_slow(Stream& s, unsigned char c);

    // Characters ready to be read: [read_, read_end_).
    unsigned char* read_ = nullptr;
    unsigned char* read_end_ = nullptr;
    // Where the next character is stored, and where the room for the fast
    // path ends (equal to write_ whenever a write must go the slow way).
    unsigned char* write_ = nullptr;
    unsigned char* write_end_ = nullptr;
    StreamState* state_;
};

extern Stream in;   // standard input
extern Stream out;  // standard output
extern Stream err;  // standard error, the display

// Reads one character: 0 to 255, every byte value being a character, or
// kEof.
inline int get(Stream& s) {
    if (s.read_ != s.read_end_) return *s.read_++;
    return Stream::get_slow(s);
}

// Writes one character. (C's putc puts the stream last; here, as in every
// call, it comes first.)
inline int put(Stream& s, int c) {
    unsigned char ch = static_cast<unsigned char>(c);
    if (ch != '\n' && s.write_ != s.write_end_) {
        *s.write_++ = ch;
        return ch;
    }
    return Stream::put_slow(s, ch);
}

// Block operations. Each means exactly what the same characters passed one
// by one through get() or put() mean: the same bytes reach the system, in
// the same writes, at the same points between reads and writes of other
// streams. The one liberty: a line-buffered stream may send the complete
// lines of one call together, before the call returns, where one write of
// them is what a write per line could also give: on a regular file, a
// terminal or /dev/null, and on a pipe while the write stays within what a
// pipe keeps whole (4096 bytes); never on a socket or another device.

// Reads up to n characters into p, as n calls of get() would; fewer at the
// end of the input or after an error. Returns how many it read.
std::size_t read(Stream& s, char* p, std::size_t n);

// The characters ready to be read, reading the system only when none are.
// Empty at the end of the input or after an error. The view stays valid
// until the next read from the stream.
std::string_view ready(Stream& s);

// Takes the first n characters of ready(s), as n calls of get() would; no
// more than it holds.
inline void take(Stream& s, std::size_t n) {
    std::size_t available = static_cast<std::size_t>(s.read_end_ - s.read_);
    s.read_ += n < available ? n : available;
}

// Writes n characters.
int write(Stream& s, const char* p, std::size_t n);

// Formatted output, checked like printf. A text that cannot be made (the
// C library's failure, such as EILSEQ) fails the stream as a write would.
int print(Stream& s, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The same with the arguments in a va_list, for a program's own helpers.
int vprint(Stream& s, const char* format, va_list args) __attribute__((format(printf, 2, 0)));

// The text, then a line end.
int put_line(Stream& s, const char* text);

// Sends what the buffer holds.
int flush(Stream& s);

bool eof(const Stream& s);
bool error(const Stream& s);
// The errno of the stream's first failure, or 0.
int error_code(const Stream& s);

// Why open() refused a file.
struct Refusal {
    enum Kind {
        // `code` is the errno: the system's own, EINVAL for an unusable name
        // or mode, ENAMETOOLONG for a name or full path of 260 characters or
        // more, EMFILE when no descriptor is left above the standard ones.
        kSystem,
        kHeld,         // another process holds the file
        kSameAsInput,  // the very file or pipe that standard input reads
    };
    Kind kind = kSystem;
    int code = 0;
    bool operator==(const Refusal&) const = default;
};

// Opens a file for output with mode "w" (create or empty) or "a" (create or
// keep, every write at the end). A refusal changes nothing on disk.
Stream* open(const char* name, const char* mode, Refusal& why);

// Sends what the buffer holds and closes the descriptor. Returns the
// stream's first failure, else the failure of the close itself. A file's
// stream is freed. A standard stream lives as long as the program: it keeps
// its memory, and every later read or write of it fails (EBADF), so that
// nothing reaches whatever file gets its descriptor next.
int close(Stream& s);

// Whether what is written to `s` would be read back from standard input: `s`
// is on the very regular file or pipe that standard input reads. open()
// refuses such a file (Refusal::kSameAsInput); for a standard stream the
// program decides.
bool writes_into_input(const Stream& s);

// Lets a reader that has gone (SIGPIPE) and a write past the file-size limit
// (SIGXFSZ) show as failed writes (EPIPE, EFBIG) that the program can judge,
// rather than end the process: both signals are ignored from here on, in
// this process and in the programs it starts.
void ignore_write_signals();

// Lets an interrupt (SIGINT, SIGTERM or SIGHUP, each only while at its
// default action) end the input rather than the process: the read it
// interrupts, and every read after it, report the end of the input, so that
// the program finishes as at the end and sends everything it has read. At
// the program's normal end, once all is sent and the terminal is given
// back, the process ends by that signal. A second one of these signals ends
// the process at once.
void end_input_on_interrupt();

// The text that tells a user why open() refused a file.
const char* describe(const Refusal& why);
// The text that tells a user what a failed read or write ran into: the
// system's own text for the errno.
const char* describe(int error);

}  // namespace textio
