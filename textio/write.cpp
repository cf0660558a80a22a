// Writing: translation of line ends into the buffer, and the points at which
// the buffer is sent.
//
// The character functions fix where sends fall: a full buffer is sent when
// the next character comes, a line end that does not fit whole (CR LF is
// never split) sends the buffer first, and a line-buffered stream sends
// after every line end. The block functions keep every one of those points
// but one: within one call, a line-buffered stream keeps its complete lines
// and sends them together, when the buffer has no room left, at a send of
// the character functions, or at the end of the call.
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "internal.h"

namespace textio {

using namespace internal;

namespace {

// Loops over short counts, EINTR and a non-blocking descriptor's EAGAIN.
// Returns 0 or the errno of the failure.
int write_all(int fd, const unsigned char* p, std::size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w > 0) {
            p += w;
            n -= static_cast<std::size_t>(w);
        } else if (w == 0) {
            return EIO;  // no progress and no reason: do not spin
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (int e = wait_ready(fd, POLLOUT)) return e;
        } else if (errno != EINTR) {
            return errno;
        }
    }
    return 0;
}

bool is_char_device(int fd) {
    struct stat st;
    return ::fstat(fd, &st) == 0 && S_ISCHR(st.st_mode);
}

// Room to hold back the complete lines of one call on a line-buffered
// standard stream; pages never touched cost no memory.
constinit unsigned char out_lines[kLargeBufferSize];
constinit unsigned char err_lines[kLargeBufferSize];

// Standard output and standard error choose their buffering at first use.
bool ready_to_write(Stream& s) {
    if (s.flags & kError) return false;
    if (!(s.flags & kWriter)) {
        fail(s, EBADF);
        return false;
    }
    if (!(s.flags & kStarted)) {
        if (&s == &err || is_char_device(s.fd)) {
            start_writing(s, true, &s == &err ? err_lines : out_lines, kLargeBufferSize);
        } else {
            start_writing(s, false);
        }
    }
    return true;
}

// Room for the character functions, which never see more than kBufferSize
// bytes of a line-buffered stream's buffer.
std::size_t room(const Stream& s) { return static_cast<std::size_t>(s.wend - s.wpos); }

void store_line_end(Stream& s) {
    *s.wpos++ = '\r';
    *s.wpos++ = '\n';
}

// Where bytes being stored must stop: the buffer's end, but for a
// line-buffered stream no further than kBufferSize past the last line end
// stored (`lines`), where the character functions' buffer would end.
unsigned char* store_limit(unsigned char* lines, unsigned char* buffer_end, bool line_buffered) {
    if (!line_buffered || buffer_end - lines <= static_cast<std::ptrdiff_t>(kBufferSize)) {
        return buffer_end;
    }
    return lines + kBufferSize;
}

// Stores text as the exact paths below would, but a vector at a time, for as
// long as a whole vector and a line end fit below the limit, where no edge
// can fall; the exact paths take over near an edge and for the last few
// characters. On a line-buffered stream the limit follows each line end
// stored (kBufferSize past it), and `lines` with it.
struct Translation {
    const char* p;
    unsigned char* w;
    unsigned char* lines;  // after the last line end stored (line-buffered only)
};

inline void translate_clear_of_edges(Translation& t, const char* end, unsigned char* buffer_end,
                                     bool line_buffered) {
#if defined(__SSE2__)
    constexpr std::ptrdiff_t kVector = 16;
    const char* p = t.p;
    unsigned char* w = t.w;
    unsigned char* limit = store_limit(t.lines, buffer_end, line_buffered);
    const __m128i lf = _mm_set1_epi8('\n');
    while (end - p >= kVector && limit - w >= kVector + 2) {
        __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(w), chunk);  // right up to a line end
        int mask = _mm_movemask_epi8(_mm_cmpeq_epi8(chunk, lf));
        if (mask == 0) {
            p += kVector;
            w += kVector;
            continue;
        }
        int k = __builtin_ctz(static_cast<unsigned>(mask));
        w[k] = '\r';
        w[k + 1] = '\n';
        p += k + 1;
        w += k + 2;
        if (line_buffered) {
            t.lines = w;
            limit = store_limit(w, buffer_end, true);
        }
    }
    t.p = p;
    t.w = w;
#else
    (void)t, (void)end, (void)buffer_end, (void)line_buffered;
#endif
}

// Text going into a stream within one call.
//
// A line-buffered stream holds its complete lines back until the call ends,
// in a buffer larger than the one the character functions see: the text
// after the last line end held back, [lines_, wpos), is what their buffer
// would hold, and it meets the same edges, kBufferSize bytes from lines_.
class Writer {
  public:
    explicit Writer(Stream& s) : s_(s), lines_(s.buf), line_buffered_(s.flags & kLineBuffered) {}

    bool append(const char* p, std::size_t n) {
        const char* const end = p + n;
        // Kept in locals: the copies below could alias the stream's fields.
        unsigned char* w = s_.wpos;
        unsigned char* limit = this->limit();
        while (p < end) {
            Translation t{p, w, lines_};
            translate_clear_of_edges(t, end, s_.buf + s_.size, line_buffered_);
            if (t.w != w) {
                p = t.p;
                w = t.w;
                lines_ = t.lines;
                limit = this->limit();
                if (p == end) break;
            }
            auto* nl = static_cast<const char*>(std::memchr(p, '\n', end - p));
            const char* stop = nl ? nl : end;
            std::size_t length = stop - p;
            if (length + 2 <= static_cast<std::size_t>(limit - w)) {  // the piece fits whole
                std::memcpy(w, p, length);
                w += length;
                p = stop;
                if (nl) {
                    w[0] = '\r';
                    w[1] = '\n';
                    w += 2;
                    ++p;
                    if (line_buffered_) {
                        lines_ = w;
                        limit = this->limit();
                    }
                }
                continue;
            }
            s_.wpos = w;
            if (!append_piece(p, stop, nl != nullptr)) return false;
            p = nl ? nl + 1 : end;
            w = s_.wpos;
            limit = this->limit();
        }
        s_.wpos = w;
        return true;
    }

    // Sends the complete lines held back; what follows them stays.
    bool finish() { return lines_ == s_.buf || send_lines(); }

  private:
    unsigned char* limit() const { return store_limit(lines_, s_.buf + s_.size, line_buffered_); }

    std::size_t room() const { return static_cast<std::size_t>(limit() - s_.wpos); }

    // A piece that meets the limit: [p, stop), then a line end if `line_end`.
    bool append_piece(const char* p, const char* stop, bool line_end) {
        while (p < stop) {
            if (!make_room(1)) return false;
            std::size_t k = std::min<std::size_t>(stop - p, room());
            std::memcpy(s_.wpos, p, k);
            s_.wpos += k;
            p += k;
        }
        if (!line_end) return true;
        if (!make_room(2)) return false;
        store_line_end(s_);
        if (line_buffered_) lines_ = s_.wpos;
        return true;
    }

    // With the lines held back sent first, the buffer is what the character
    // functions would hold; only then is a send of theirs due.
    bool make_room(std::size_t need) {
        if (room() >= need) return true;
        if (lines_ != s_.buf) {
            if (!send_lines()) return false;
            if (room() >= need) return true;
        }
        return drain(s_) == 0;
    }

    bool send_lines() {
        if (int e = write_all(s_.fd, s_.buf, lines_ - s_.buf)) {
            fail(s_, e);
            return false;
        }
        std::size_t rest = s_.wpos - lines_;
        std::memmove(s_.buf, lines_, rest);
        s_.wpos = s_.buf + rest;
        lines_ = s_.buf;
        return true;
    }

    Stream& s_;
    unsigned char* lines_;
    const bool line_buffered_;
};

bool write_text(Stream& s, const char* p, std::size_t n, bool line_end = false) {
    if (!ready_to_write(s)) return false;
    Writer w(s);
    return w.append(p, n) && (!line_end || w.append("\n", 1)) && w.finish();
}

}  // namespace

namespace internal {

void start_writing(Stream& s, bool line_buffered, unsigned char* buffer, std::size_t size) {
    s.flags |= kStarted | (line_buffered ? kLineBuffered : 0u);
    s.buf = buffer ? buffer : s.own;
    s.size = buffer ? size : kBufferSize;
    s.wpos = s.buf;
    s.wend = s.buf + (line_buffered && s.size > kBufferSize ? kBufferSize : s.size);
}

int drain(Stream& s) {
    if (s.flags & kError) return s.failure;
    if (s.wpos == nullptr || s.wpos == s.buf) return 0;
    if (int e = write_all(s.fd, s.buf, s.wpos - s.buf)) {
        fail(s, e);
        return e;
    }
    s.wpos = s.buf;
    return 0;
}

}  // namespace internal

int put_slow(unsigned char c, Stream& s) {
    if (!ready_to_write(s)) return kEof;
    if (c == '\n') {
        if (room(s) < 2 && drain(s)) return kEof;
        store_line_end(s);
        if ((s.flags & kLineBuffered) && drain(s)) return kEof;
        return '\n';
    }
    if (s.wpos == s.wend && drain(s)) return kEof;
    *s.wpos++ = c;
    return c;
}

bool write(Stream& s, const char* p, std::size_t n) { return write_text(s, p, n); }

std::size_t fill(Stream& s, const char* p, std::size_t n) {
    if (!ready_to_write(s)) return 0;
    const char* q = p;
    const char* const end = p + n;
    unsigned char* w = s.wpos;  // a local: the copies could alias the stream's fields
    const bool line_buffered = s.flags & kLineBuffered;
    if (!line_buffered) {  // a line-buffered stream takes no line end: leave it to the loop
        Translation t{q, w, nullptr};
        translate_clear_of_edges(t, end, s.wend, false);
        q = t.p;
        w = t.w;
    }
    while (q < end) {
        // Only what fits can be taken, so look no further than that.
        std::size_t k = std::min<std::size_t>(end - q, s.wend - w);
        auto* nl = static_cast<const char*>(std::memchr(q, '\n', k));
        if (nl) k = nl - q;
        std::memcpy(w, q, k);
        w += k;
        q += k;
        if (!nl || line_buffered || s.wend - w < 2) break;  // taken, or the next one sends
        w[0] = '\r';
        w[1] = '\n';
        w += 2;
        ++q;
    }
    s.wpos = w;
    return q - p;
}

int print(Stream& s, const char* format, ...) {
    char small[1024];
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    int n = std::vsnprintf(small, sizeof small, format, args);
    va_end(args);
    char* text = small;
    if (n >= static_cast<int>(sizeof small)) {
        text = static_cast<char*>(std::malloc(static_cast<std::size_t>(n) + 1));
        if (text) std::vsnprintf(text, static_cast<std::size_t>(n) + 1, format, again);
    }
    va_end(again);
    if (n < 0) return -1;  // the format itself could not be expanded
    if (!text) {
        fail(s, ENOMEM);  // the text is lost as surely as by a failed write
        return -1;
    }
    bool ok = write_text(s, text, static_cast<std::size_t>(n));
    if (text != small) std::free(text);
    return ok ? n : -1;
}

int put_line(Stream& s, const char* text) {
    std::size_t n = std::strlen(text);
    return write_text(s, text, n, true) ? static_cast<int>(n + 1) : kEof;
}

}  // namespace textio
