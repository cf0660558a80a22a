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

// Room to hold back the complete lines of one call on a line-buffered
// standard stream; pages never touched cost no memory.
constinit unsigned char out_lines[kLargeBufferSize];
constinit unsigned char err_lines[kLargeBufferSize];

// Standard output and standard error choose their buffering at first use:
// the display is line-buffered wherever it points, standard output on a
// character device only.
void start_standard(Stream& s) {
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
#if defined(__SSE2__) && !defined(QUILLMARSH_PORTABLE)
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

// As store_pieces, for text already in stored form, each line end a CR LF
// that is found by its LF: whole lines are stored as they stand, found a
// window at a time rather than a line at a time, where lines are not sent
// one by one.
inline Store store_stored(Store s, const char* end, unsigned char* buffer_end, Keep keep) {
    while (s.p < end) {
        auto left = static_cast<std::size_t>(end - s.p);
        auto room = static_cast<std::size_t>(limit_of(s, buffer_end, keep) - s.w);
        std::size_t window = std::min(left, room);
        const void* nl =
            keep == Keep::kEach ? std::memchr(s.p, '\n', window) : ::memrchr(s.p, '\n', window);
        if (!nl) {
            if (left + 2 > room) break;
            std::memcpy(s.w, s.p, left);
            return {end, s.w + left, s.lines, false};
        }
        auto n = static_cast<std::size_t>(static_cast<const char*>(nl) + 1 - s.p);
        std::memcpy(s.w, s.p, n);
        s.p += n;
        s.w += n;
        if (keep == Keep::kFully) continue;
        s.lines = s.w;
        if (keep == Keep::kEach) return {s.p, s.w, s.lines, true};
    }
    return s;
}

// How the text of a write comes: as characters, or in stored form.
enum class Form { kCharacters, kStored };

// Text going into a stream within one call.
//
// A line-buffered stream holds its complete lines back until the call ends,
// where they may go together: the text after the last line end held back,
// [lines_, wpos), is what the character functions' buffer would hold, and it
// meets the same edges, kBufferSize bytes from lines_.
class Writer {
  public:
    Writer(Stream& s, Form form)
        : s_(s),
          st_(state(s)),
          wpos_(Access::write(s)),
          lines_(st_.buf),
          line_buffered_(st_.flags & kLineBuffered),
          keep_(!line_buffered_         ? Keep::kFully
                : st_.flags & kEachLine ? Keep::kEach
                                        : Keep::kHeld),
          stored_(form == Form::kStored) {}

    bool append(const char* p, std::size_t n) {
        const char* const end = p + n;
        while (p < end) {
            Store at{p, wpos_, lines_, false};
            unsigned char* buffer_end = st_.buf + st_.size;
            Store r = stored_ ? store_stored(at, end, buffer_end, keep_)
                              : store_pieces(at, end, buffer_end, keep_);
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

    // Sends the complete lines held back; what follows them stays.
    bool finish() { return lines_ == st_.buf || send_lines(); }

  private:
    unsigned char* limit() const {
        return limit_of({nullptr, nullptr, lines_, false}, st_.buf + st_.size, keep_);
    }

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
        if (!line_buffered_) return true;
        // The line joins those held back, or goes at once where lines go a
        // write each.
        lines_ = wpos_;
        return keep_ != Keep::kEach || send_lines();
    }

    // With the lines held back sent first, the buffer is what the character
    // functions would hold; only then is a send of theirs due.
    bool make_room(std::size_t need) {
        if (room() >= need) return true;
        if (lines_ != st_.buf) {
            if (!send_lines()) return false;
            if (room() >= need) return true;
        }
        return drain(s_) == 0;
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
    const bool line_buffered_;
    const Keep keep_;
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
    bool together = line_buffered && lines == Lines::kTogether && large;
    st.flags |= kStarted;
    if (line_buffered) st.flags |= kLineBuffered | (lines == Lines::kEach ? kEachLine : 0u);
    st.buf = together ? large : st.own;
    st.size = together ? size : kBufferSize;
    Access::write(s) = st.buf;
    // The character functions never see more than their 4096 bytes.
    Access::write_end(s) = st.buf + kBufferSize;
}

int drain(Stream& s) {
    State& st = state(s);
    unsigned char*& at = Access::write(s);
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
        if (s.write_end_ - s.write_ < 2 && drain(s)) return kEof;
        s.write_ = put_line_end(s.write_);
        if ((state(s).flags & kLineBuffered) && drain(s)) return kEof;
        return '\n';
    }
    if (s.write_ == s.write_end_ && drain(s)) return kEof;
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
    Store r{p, Access::write(s), nullptr, false};
    if (!(state(s).flags & kLineBuffered)) r = store_pieces(r, end, room_end, Keep::kFully);
    // Of the piece that does not fit whole, what fits; its line end would send.
    std::size_t k = std::min<std::size_t>(end - r.p, room_end - r.w);
    if (auto* nl = std::memchr(r.p, '\n', k)) k = static_cast<const char*>(nl) - r.p;
    std::memcpy(r.w, r.p, k);
    unsigned char* const start = Access::write(s);
    Access::write(s) = r.w + k;
    if (stored) {
        *stored = {reinterpret_cast<const char*>(start), static_cast<std::size_t>(r.w + k - start)};
    }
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
