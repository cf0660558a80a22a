// Writing: translation of line ends into the buffer, and the points at which
// the buffer is sent.
//
// The character functions fix where sends fall: a full buffer is sent when
// the next character comes, a line end that does not fit whole (CR LF is
// never split) sends the buffer first, and a line-buffered stream sends
// after every line end. The block functions keep every one of those points
// but one: within one call, a line-buffered stream whose lines may go
// together (see Lines) holds its complete lines back and sends them in one
// write, when its buffer has no room left, at a send of the character
// functions, or at the end of the call.
#include <limits.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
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

// Lines::kAtomic relies on it: a pipe takes every send of the own buffer whole.
static_assert(kBufferSize <= PIPE_BUF);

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

// Room to hold back the complete lines of one call on a line-buffered
// standard stream; pages never touched cost no memory.
constinit unsigned char out_lines[kLargeBufferSize];
constinit unsigned char err_lines[kLargeBufferSize];

// Standard output and standard error choose their buffering at first use:
// the display is line-buffered wherever it points, standard output on a
// character device only.
void start_standard(Stream& s) {
    struct stat st;
    bool known = ::fstat(s.fd, &st) == 0;
    bool line_buffered = &s == &err || (known && S_ISCHR(st.st_mode));
    Lines lines = known ? lines_for(s.fd, st) : Lines::kEach;
    start_writing(s, line_buffered, lines, &s == &err ? err_lines : out_lines, kLargeBufferSize);
}

bool ready_to_write(Stream& s) {
    if (s.flags & kError) return false;
    if (!(s.flags & kWriter)) {
        fail(s, EBADF);
        return false;
    }
    if (!(s.flags & kStarted)) start_standard(s);
    return true;
}

unsigned char* put_line_end(unsigned char* w) {
    w[0] = '\r';
    w[1] = '\n';
    return w + 2;
}

// How a stream keeps what is stored: fully buffered, or line-buffered with
// its complete lines held back (kHeld) or sent one by one (kEach).
enum class Keep { kFully, kHeld, kEach };

// A position in the text and in the buffer while pieces are stored.
struct Store {
    const char* p;
    unsigned char* w;
    unsigned char* lines;  // after the last line end held back (line-buffered only)
    bool line_end;         // stopped after a line end that must be sent now (Keep::kEach)
};

// Where the character functions' buffer would end: the buffer's end, but on
// a line-buffered stream no further than kBufferSize past the last line end
// held back.
inline unsigned char* limit_of(const Store& s, unsigned char* buffer_end, Keep keep) {
    if (keep == Keep::kFully || buffer_end - s.lines <= static_cast<std::ptrdiff_t>(kBufferSize)) {
        return buffer_end;
    }
    return s.lines + kBufferSize;
}

// Stores whole pieces of [s.p, end) at s.w, each the text up to and
// including its next line end (or the text's rest), turning LF into CR LF,
// for as long as the next piece fits below the limit with room for a line
// end to spare; with Keep::kEach, no further than the first line end. No
// edge can fall inside a piece that fits, so nothing here sends. Away from
// the limit, runs are copied a vector at a time.
inline Store store_pieces(Store s, const char* end, unsigned char* buffer_end, Keep keep) {
    const char* p = s.p;
    unsigned char* w = s.w;
    unsigned char* limit = limit_of(s, buffer_end, keep);
    auto line_stored = [&] {
        if (keep == Keep::kFully) return false;
        s.lines = w;
        limit = limit_of(s, buffer_end, keep);
        return keep == Keep::kEach;
    };
    while (p < end) {
#if defined(__SSE2__)
        constexpr std::ptrdiff_t kVector = 16;
        if (end - p >= kVector && limit - w >= kVector + 2) {
            __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(w), chunk);  // right up to a line end
            int mask = _mm_movemask_epi8(_mm_cmpeq_epi8(chunk, _mm_set1_epi8('\n')));
            if (mask == 0) {
                p += kVector;
                w += kVector;
                continue;
            }
            int k = __builtin_ctz(static_cast<unsigned>(mask));
            p += k + 1;
            w = put_line_end(w + k);
            if (line_stored()) return {p, w, s.lines, true};
            continue;
        }
#endif
        auto* nl = static_cast<const char*>(std::memchr(p, '\n', end - p));
        const char* stop = nl ? nl : end;
        std::size_t length = stop - p;
        if (length + 2 > static_cast<std::size_t>(limit - w)) break;
        std::memcpy(w, p, length);
        w += length;
        p = stop;
        if (!nl) break;
        w = put_line_end(w);
        ++p;
        if (line_stored()) return {p, w, s.lines, true};
    }
    return {p, w, s.lines, false};
}

// Text going into a stream within one call.
//
// A line-buffered stream holds its complete lines back until the call ends,
// where they may go together: the text after the last line end held back,
// [lines_, wpos), is what the character functions' buffer would hold, and it
// meets the same edges, kBufferSize bytes from lines_.
class Writer {
  public:
    explicit Writer(Stream& s)
        : s_(s),
          lines_(s.buf),
          line_buffered_(s.flags & kLineBuffered),
          keep_(!line_buffered_       ? Keep::kFully
                : s.flags & kEachLine ? Keep::kEach
                                      : Keep::kHeld) {}

    bool append(const char* p, std::size_t n) {
        const char* const end = p + n;
        while (p < end) {
            Store r = store_pieces({p, s_.wpos, lines_, false}, end, s_.buf + s_.size, keep_);
            p = r.p;
            s_.wpos = r.w;
            lines_ = r.lines;
            if (r.line_end) {
                if (!send_lines()) return false;
            } else if (p < end && !store_at_edge(p, end)) {
                return false;
            }
        }
        return true;
    }

    // Sends the complete lines held back; what follows them stays.
    bool finish() { return lines_ == s_.buf || send_lines(); }

  private:
    unsigned char* limit() const {
        return limit_of({nullptr, nullptr, lines_, false}, s_.buf + s_.size, keep_);
    }

    std::size_t room() const { return static_cast<std::size_t>(limit() - s_.wpos); }

    // The piece at p, up to and including its line end, does not fit below
    // the limit: stored as the character functions would, sending on the way.
    bool store_at_edge(const char*& p, const char* end) {
        auto* nl = static_cast<const char*>(std::memchr(p, '\n', end - p));
        const char* stop = nl ? nl : end;
        while (p < stop) {
            if (!make_room(1)) return false;
            std::size_t k = std::min<std::size_t>(stop - p, room());
            std::memcpy(s_.wpos, p, k);
            s_.wpos += k;
            p += k;
        }
        if (!nl) return true;
        if (!make_room(2)) return false;
        s_.wpos = put_line_end(s_.wpos);
        ++p;
        if (!line_buffered_) return true;
        // The line joins those held back, or goes at once where lines go a
        // write each.
        lines_ = s_.wpos;
        return keep_ != Keep::kEach || send_lines();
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
    const Keep keep_;
};

bool write_text(Stream& s, const char* p, std::size_t n, bool line_end = false) {
    if (!ready_to_write(s)) return false;
    Writer w(s);
    return w.append(p, n) && (!line_end || w.append("\n", 1)) && w.finish();
}

}  // namespace

namespace internal {

Lines lines_for(int fd, const struct stat& st) {
    if (S_ISREG(st.st_mode)) return Lines::kTogether;
    if (S_ISFIFO(st.st_mode)) return Lines::kAtomic;
    bool null_device = S_ISCHR(st.st_mode) && st.st_rdev == makedev(1, 3);
    if (null_device || (S_ISCHR(st.st_mode) && ::isatty(fd))) return Lines::kTogether;
    return Lines::kEach;
}

void start_writing(Stream& s, bool line_buffered, Lines lines, unsigned char* large,
                   std::size_t size) {
    bool together = line_buffered && lines == Lines::kTogether && large;
    s.flags |= kStarted;
    if (line_buffered) s.flags |= kLineBuffered | (lines == Lines::kEach ? kEachLine : 0u);
    s.buf = together ? large : s.own;
    s.size = together ? size : kBufferSize;
    s.wpos = s.buf;
    // The character functions never see more than their 4096 bytes.
    s.wend = s.buf + kBufferSize;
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
        if (s.wend - s.wpos < 2 && drain(s)) return kEof;
        s.wpos = put_line_end(s.wpos);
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
    const char* const end = p + n;
    // A line-buffered stream sends at every line end: it takes none here.
    Store r{p, s.wpos, s.wpos, false};
    if (!(s.flags & kLineBuffered)) r = store_pieces(r, end, s.wend, Keep::kFully);
    // Of the piece that does not fit whole, what fits; its line end would send.
    std::size_t k = std::min<std::size_t>(end - r.p, s.wend - r.w);
    if (auto* nl = std::memchr(r.p, '\n', k)) k = static_cast<const char*>(nl) - r.p;
    std::memcpy(r.w, r.p, k);
    s.wpos = r.w + k;
    return r.p + k - p;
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
