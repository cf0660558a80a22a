// Writing: translation of line ends into the buffer, and the points at which
// the buffer is sent.
//
// The character functions fix where sends fall: a full buffer is sent when
// the next character comes, a line end that does not fit whole (CR LF is
// never split) sends the buffer first, and a line-buffered stream sends
// after every line end. The block functions keep every one of those points
// but one: within one call, a line-buffered stream whose lines may go
// together (Sending::kLinesTogether) keeps its complete lines back and sends
// them in one write, when its buffer has no room left, at a send of the
// character functions, or at the end of the call.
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

#if defined(__SSE2__) && !defined(QUILLMARSH_PORTABLE)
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

// Room to keep back the complete lines of one call on a line-buffered
// standard stream; pages never touched cost no memory.
constinit unsigned char out_lines[kLargeBufferSize];
constinit unsigned char err_lines[kLargeBufferSize];

// Standard output and standard error choose their buffering at first use:
// the display is line-buffered wherever it points, standard output on a
// character device only.
void start_standard(Stream& s) {
    arrange_exit();
    int fd = state(s).fd;
    struct stat kind;
    bool known = ::fstat(fd, &kind) == 0;
    bool line_buffered = &s == &err || (known && S_ISCHR(kind.st_mode));
    Lines lines = known ? lines_for(fd, kind) : Lines::kEach;
    start_writing(s, line_buffered, lines, &s == &err ? err_lines : out_lines, kLargeBufferSize);
}

// Sets up a standard stream at its first write; false once the stream has
// failed.
bool can_write(Stream& s) {
    State& st = state(s);
    if (st.flags & kError) return false;
    if (!(st.flags & kWriter)) {
        fail(s, EBADF);
        return false;
    }
    if (!(st.flags & kStarted)) start_standard(s);
    return true;
}

unsigned char* put_line_end(unsigned char* w) {
    w[0] = '\r';
    w[1] = '\n';
    return w + 2;
}

// A position in the text and in the buffer while pieces are stored.
struct Store {
    const char* p;
    unsigned char* w;
    unsigned char* lines;  // after the last complete line kept back (line-buffered only)
    bool line_end;         // stopped after a line end that must be sent now (kEachLine)
};

// Where the character functions' buffer would end: the buffer's end, but on
// a line-buffered stream no further than kBufferSize past the last complete
// line kept back, at `lines`.
inline unsigned char* limit_of(unsigned char* lines, unsigned char* buffer_end, Sending sending) {
    if (sending == Sending::kWhenFull ||
        buffer_end - lines <= static_cast<std::ptrdiff_t>(kBufferSize)) {
        return buffer_end;
    }
    return lines + kBufferSize;
}

#if defined(__SSE2__) && !defined(QUILLMARSH_PORTABLE)
// Copies the text 16 characters at a time while a whole vector and a line
// end fit below the limit, up to and including the first line end, which it
// stores as CR LF. Returns whether it stored a line end.
inline bool store_vectors(Store& s, const char* end, const unsigned char* limit) {
    constexpr std::ptrdiff_t kVector = 16;
    while (end - s.p >= kVector && limit - s.w >= kVector + 2) {
        __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.p));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(s.w), chunk);  // right up to a line end
        int mask = _mm_movemask_epi8(_mm_cmpeq_epi8(chunk, _mm_set1_epi8('\n')));
        if (mask == 0) {
            s.p += kVector;
            s.w += kVector;
            continue;
        }
        int k = __builtin_ctz(static_cast<unsigned>(mask));
        s.p += k + 1;
        s.w = put_line_end(s.w + k);
        return true;
    }
    return false;
}
#else
// Without vectors every piece is stored whole by store_piece.
inline bool store_vectors(Store&, const char*, const unsigned char*) { return false; }
#endif

// Stores the piece at s.p, the text up to and including its next line end
// (or the text's rest), if it fits below the limit with room for a line end
// to spare. Returns whether it stored a line end; leaves s as it was when
// the piece does not fit.
inline bool store_piece(Store& s, const char* end, const unsigned char* limit) {
    auto* nl = static_cast<const char*>(std::memchr(s.p, '\n', end - s.p));
    const char* stop = nl ? nl : end;
    auto length = static_cast<std::size_t>(stop - s.p);
    if (length + 2 > static_cast<std::size_t>(limit - s.w)) return false;
    std::memcpy(s.w, s.p, length);
    s.w += length;
    s.p = stop;
    if (!nl) return false;
    s.w = put_line_end(s.w);
    ++s.p;
    return true;
}

// Stores whole pieces of [s.p, end) at s.w, turning LF into CR LF, for as
// long as the next piece fits below the limit; with kEachLine, no further
// than the first line end. No edge can fall inside a piece that fits, so
// nothing here sends. Away from the limit, runs are copied a vector at a
// time.
inline Store store_pieces(Store s, const char* end, unsigned char* buffer_end, Sending sending) {
    unsigned char* limit = limit_of(s.lines, buffer_end, sending);
    while (s.p < end) {
        if (!store_vectors(s, end, limit) && !store_piece(s, end, limit)) break;
        if (sending == Sending::kWhenFull) continue;
        s.lines = s.w;
        if (sending == Sending::kEachLine) {
            s.line_end = true;
            return s;
        }
        limit = limit_of(s.lines, buffer_end, sending);
    }
    return s;
}

// As store_pieces, for text already in stored form, each line end a CR LF
// that is found by its LF: whole lines are stored as they stand, found a
// window at a time rather than a line at a time, where lines are not sent
// one by one.
inline Store store_stored(Store s, const char* end, unsigned char* buffer_end, Sending sending) {
    while (s.p < end) {
        auto left = static_cast<std::size_t>(end - s.p);
        auto room = static_cast<std::size_t>(limit_of(s.lines, buffer_end, sending) - s.w);
        std::size_t window = std::min(left, room);
        const void* nl = sending == Sending::kEachLine ? std::memchr(s.p, '\n', window)
                                                       : ::memrchr(s.p, '\n', window);
        if (!nl) {
            if (left + 2 > room) break;
            std::memcpy(s.w, s.p, left);
            return {end, s.w + left, s.lines, false};
        }
        auto n = static_cast<std::size_t>(static_cast<const char*>(nl) + 1 - s.p);
        std::memcpy(s.w, s.p, n);
        s.p += n;
        s.w += n;
        if (sending == Sending::kWhenFull) continue;
        s.lines = s.w;
        if (sending == Sending::kEachLine) return {s.p, s.w, s.lines, true};
    }
    return s;
}

// How the text of a write comes: as characters, or in stored form.
enum class Form { kCharacters, kStored };

// Text going into a stream within one call.
//
// A line-buffered stream keeps its complete lines back until the call ends,
// where they may go together: the text after the last line kept back,
// [lines_, wpos), is what the character functions' buffer would hold, and it
// meets the same edges, kBufferSize bytes from lines_.
class Writer {
  public:
    Writer(Stream& s, Form form)
        : s_(s),
          st_(state(s)),
          wpos_(Access::write_at(s)),
          lines_(st_.buf),
          sending_(st_.sending),
          stored_(form == Form::kStored) {}

    bool append(const char* p, std::size_t n) {
        const char* const end = p + n;
        while (p < end) {
            Store at{p, wpos_, lines_, false};
            unsigned char* buffer_end = st_.buf + st_.size;
            Store r = stored_ ? store_stored(at, end, buffer_end, sending_)
                              : store_pieces(at, end, buffer_end, sending_);
            p = r.p;
            wpos_ = r.w;
            lines_ = r.lines;
            if (r.line_end) {
                if (!send_lines()) return false;
            } else if (p < end && !store_at_edge(p, end)) {
                return false;
            }
        }
        return true;
    }

    // Sends the complete lines kept back; what follows them stays.
    bool finish() { return lines_ == st_.buf || send_lines(); }

  private:
    unsigned char* limit() const { return limit_of(lines_, st_.buf + st_.size, sending_); }

    std::size_t room() const { return static_cast<std::size_t>(limit() - wpos_); }

    // The piece at p, up to and including its line end, does not fit below
    // the limit: stored as the character functions would, sending on the way.
    bool store_at_edge(const char*& p, const char* end) {
        auto* nl = static_cast<const char*>(std::memchr(p, '\n', end - p));
        // In stored form the line end starts at the CR before its LF.
        const char* stop = !nl ? end : stored_ && nl > p ? nl - 1 : nl;
        while (p < stop) {
            if (!make_room(1)) return false;
            std::size_t k = std::min<std::size_t>(stop - p, room());
            std::memcpy(wpos_, p, k);
            wpos_ += k;
            p += k;
        }
        if (!nl) return true;
        if (!make_room(2)) return false;
        if (stored_) {
            std::memcpy(wpos_, p, nl + 1 - p);
            wpos_ += nl + 1 - p;
        } else {
            wpos_ = put_line_end(wpos_);
        }
        p = nl + 1;
        if (sending_ == Sending::kWhenFull) return true;
        // The line joins those kept back, or goes at once where lines go a
        // send each.
        lines_ = wpos_;
        return sending_ != Sending::kEachLine || send_lines();
    }

    // With the lines kept back sent first, the buffer is what the character
    // functions would hold; only then is a send of theirs due.
    bool make_room(std::size_t need) {
        if (room() >= need) return true;
        if (lines_ != st_.buf) {
            if (!send_lines()) return false;
            if (room() >= need) return true;
        }
        return send_buffer(s_) == 0;
    }

    bool send_lines() {
        if (int e = write_all(st_.fd, st_.buf, lines_ - st_.buf)) {
            fail(s_, e);
            return false;
        }
        std::size_t rest = wpos_ - lines_;
        std::memmove(st_.buf, lines_, rest);
        wpos_ = st_.buf + rest;
        lines_ = st_.buf;
        return true;
    }

    Stream& s_;
    State& st_;
    unsigned char*& wpos_;  // the stream's own: a send moves it
    unsigned char* lines_;
    const Sending sending_;
    const bool stored_;
};

// Returns the stream's failure, 0 while all is well.
int write_text(Stream& s, const char* p, std::size_t n, Form form, bool line_end = false) {
    if (can_write(s)) {
        Writer w(s, form);
        if (w.append(p, n) && (!line_end || w.append("\n", 1))) w.finish();
    }
    return state(s).failure;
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
    State& st = state(s);
    st.flags |= kStarted;
    st.sending = !line_buffered          ? Sending::kWhenFull
                 : lines == Lines::kEach ? Sending::kEachLine
                                         : Sending::kLinesTogether;
    bool large_buffer = line_buffered && lines == Lines::kTogether && large;
    st.buf = large_buffer ? large : st.own;
    st.size = large_buffer ? size : kBufferSize;
    Access::write_at(s) = st.buf;
    // The character functions never see more than their 4096 bytes.
    Access::write_end(s) = st.buf + kBufferSize;
}

int send_buffer(Stream& s) {
    State& st = state(s);
    unsigned char*& at = Access::write_at(s);
    if (st.flags & kError) return st.failure;
    if (at == nullptr || at == st.buf) return 0;
    if (int e = write_all(st.fd, st.buf, at - st.buf)) {
        fail(s, e);
        return e;
    }
    at = st.buf;
    return 0;
}

}  // namespace internal

int Stream::put_slow(unsigned char c, Stream& s) {
    if (!can_write(s)) return kEof;
    if (c == '\n') {
        if (s.write_end_ - s.write_ < 2 && send_buffer(s)) return kEof;
        s.write_ = put_line_end(s.write_);
        if (state(s).sending != Sending::kWhenFull && send_buffer(s)) return kEof;
        return '\n';
    }
    if (s.write_ == s.write_end_ && send_buffer(s)) return kEof;
    *s.write_++ = c;
    return c;
}

int write(Stream& s, const char* p, std::size_t n) {
    return write_text(s, p, n, Form::kCharacters);
}

int write_stored(Stream& s, std::string_view stored) {
    return write_text(s, stored.data(), stored.size(), Form::kStored);
}

std::size_t fill_without_sending(Stream& s, const char* p, std::size_t n,
                                 std::string_view* stored) {
    if (stored) *stored = {};
    if (!can_write(s)) return 0;
    const char* const end = p + n;
    unsigned char* const room_end = Access::write_end(s);
    // A line-buffered stream sends at every line end: it takes none here.
    Store r{p, Access::write_at(s), nullptr, false};
    if (state(s).sending == Sending::kWhenFull) {
        r = store_pieces(r, end, room_end, Sending::kWhenFull);
    }
    // Of the piece that does not fit whole, what fits; its line end would send.
    std::size_t k = std::min<std::size_t>(end - r.p, room_end - r.w);
    if (auto* nl = std::memchr(r.p, '\n', k)) k = static_cast<const char*>(nl) - r.p;
    std::memcpy(r.w, r.p, k);
    unsigned char* const start = Access::write_at(s);
    Access::write_at(s) = r.w + k;
    if (stored) {
        *stored = {reinterpret_cast<const char*>(start), static_cast<std::size_t>(r.w + k - start)};
    }
    return r.p + k - p;
}

int print(Stream& s, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int code = vprint(s, format, args);
    va_end(args);
    return code;
}

int vprint(Stream& s, const char* format, va_list args) {
    char small[1024];
    va_list again;
    va_copy(again, args);
    int n = std::vsnprintf(small, sizeof small, format, args);
    char* text = small;
    if (n >= static_cast<int>(sizeof small)) {
        text = static_cast<char*>(std::malloc(static_cast<std::size_t>(n) + 1));
        if (text) std::vsnprintf(text, static_cast<std::size_t>(n) + 1, format, again);
    }
    va_end(again);
    // A text that cannot be had is lost as surely as by a failed write.
    if (n < 0) fail(s, errno);
    if (!text) fail(s, ENOMEM);
    if (n < 0 || !text) return state(s).failure;
    int code = write_text(s, text, static_cast<std::size_t>(n), Form::kCharacters);
    if (text != small) std::free(text);
    return code;
}

int put_line(Stream& s, const char* text) {
    return write_text(s, text, std::strlen(text), Form::kCharacters, true);
}

}  // namespace textio
