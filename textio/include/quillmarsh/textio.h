// Buffered text streams with the line-end and end-of-text conventions the
// programs were written for: every LF written reaches the system as CR LF,
// CR LF read comes back as LF, Ctrl-Z ends text, each stream has a 4096-byte
// buffer, the display is line-buffered, and what is still buffered at a
// normal end is written out (standard output first, then standard error).
//
// A write that fails sets the stream's error indicator and keeps the errno of
// that first failure; the failed block and every later write to the stream are
// dropped. Nothing here prints a diagnostic: the caller decides what the user
// sees, from error_code(), flush() and close().
#pragma once

#include <cstddef>
#include <string_view>

namespace textio {

inline constexpr int kEof = -1;
inline constexpr std::size_t kBufferSize = 4096;

// Only the inline fast paths below touch these fields directly.
struct Stream {
    // Translated input not yet handed out: [rpos, rend).
    unsigned char* rpos = nullptr;
    unsigned char* rend = nullptr;
    // Output: bytes already translated wait in [buf, wpos); the fast path may
    // store until wend. wend stays equal to wpos (null at first) whenever the
    // next write must take the slow path: not set up yet, or failed.
    unsigned char* wpos = nullptr;
    unsigned char* wend = nullptr;
    // The buffer in use: `own`, or a larger one where nobody can tell the
    // difference (see start_writing and start_reading).
    unsigned char* buf = nullptr;
    std::size_t size = kBufferSize;
    int fd = -1;
    unsigned flags = 0;
    int failure = 0;         // errno of the first failure, 0 while all is well
    unsigned char held = 0;  // a last byte whose meaning depends on what follows
    Stream* next = nullptr;  // chain of open files, written out at exit
    unsigned char own[kBufferSize] = {};
};

extern Stream in;   // standard input
extern Stream out;  // standard output
extern Stream err;  // standard error, the display

int refill_and_get(Stream& s);
int put_slow(unsigned char c, Stream& s);

// Reads one character: 0 to 255, or kEof with the end-of-file or error
// indicator set. The indicators, not the value, tell the end apart from data.
inline int get(Stream& s) {
    if (s.rpos != s.rend) return *s.rpos++;
    return refill_and_get(s);
}

// Writes one character; returns it (0 to 255) or kEof once the stream failed.
inline int put(int c, Stream& s) {
    unsigned char ch = static_cast<unsigned char>(c);
    if (ch != '\n' && s.wpos != s.wend) {
        *s.wpos++ = ch;
        return ch;
    }
    return put_slow(ch, s);
}

// Block operations. Each means exactly what the same characters passed one
// by one through get() or put() mean: the same bytes reach the system, in
// the same writes, at the same points between reads and writes of other
// streams. The one liberty: a line-buffered stream may send the complete
// lines of one call together, before the call returns, where one write of
// them is what a write per line could also give: on a regular file, a
// terminal or /dev/null, and on a pipe while the write stays within what a
// pipe keeps whole (4096 bytes); never on a socket or another device.

// The characters ready to be read, reading the system only when none are.
// Empty at the end of the input or after an error; eof() and error() tell
// which. The view stays valid until the next read from the stream.
std::string_view ready(Stream& s);

// Takes the first n characters of ready(s), as n calls of get() would.
inline void take(Stream& s, std::size_t n) { s.rpos += n; }

// Writes n characters. Returns false once the stream has failed.
bool write(Stream& s, const char* p, std::size_t n);

// Stores the longest leading part of the n characters that the stream takes
// without sending anything to the system, and returns its length. When that
// is less than n, writing the next character sends the buffer (before the
// character, or, for a line end on a line-buffered stream, after it). A
// failed stream takes nothing.
std::size_t fill(Stream& s, const char* p, std::size_t n);

bool eof(const Stream& s);
bool error(const Stream& s);
// The errno of the stream's first failure, or 0.
int error_code(const Stream& s);

// Formatted output; returns the number of characters handed to the stream
// (before line-end translation), or -1 if the stream has failed.
int print(Stream& s, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The text, then a line end; returns the characters handed over, or kEof.
int put_line(Stream& s, const char* text);

// Writes out what the buffer holds. Returns error_code(s): 0 if every write
// to the stream so far has succeeded.
int flush(Stream& s);

// A refusal of open() that no errno value names: the file is the one that
// standard input reads (a regular file or a pipe).
inline constexpr int kSameAsInput = 1000;

// Whether what is written to `s` would be read back from standard input: `s`
// is on the very regular file or pipe that standard input reads. open()
// refuses such a file; for a standard stream the program decides.
bool writes_into_input(const Stream& s);

// Opens a file for output with mode "w" (create or empty) or "a" (create or
// keep, every write at the end). On refusal returns null, changes nothing on
// disk, and sets `reason`: EINVAL for an unusable name or mode, ENAMETOOLONG
// for a name or full path of 260 characters or more, EBUSY when another
// process holds the file, kSameAsInput, or the errno the system gave.
Stream* open(const char* name, const char* mode, int& reason);

// The text that tells a user what went wrong: for a reason from open(), or
// an errno from error_code(), flush() or close().
const char* describe(int reason);

// Writes out the buffer, releases the file and frees the stream. Returns 0, or
// the errno of the stream's first failure (the close itself included).
int close(Stream* s);

}  // namespace textio
