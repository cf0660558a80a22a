// Writing: line ends translated as text is stored in the buffer, and the
// points at which the buffer is sent.
//
// The character functions fix where sends fall: a full buffer is sent when
// the next character comes, a line end that does not fit whole (CR LF is
// never split) sends the buffer first, and a line-buffered stream sends
// after every line end. The block functions keep every one of those points
// but one: within one call, a line-buffered stream whose lines may go
// together (Sending::kLinesAtomic, kLinesTogether) keeps its complete lines
// back and sends them in one write, when its buffer has no room left, at a
// send of the character functions, or at the end of the call.
#include <limits.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#if defined(__SSE2__) && !defined(QUILLMARSH_PORTABLE)
#include <emmintrin.h>
#endif

#include "internal.h"
#include "quillmarsh/two_copies.h"

namespace textio {

using namespace internal;

// Sending::kLinesAtomic relies on it: a pipe keeps every send of the own
// buffer whole.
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
            if (int e = wait_for(fd, POLLOUT)) return e;
        } else if (errno != EINTR) {
            return errno;
        }
    }
    return 0;
}

// Sets up a standard stream at its first write; false once the stream has
// failed.
bool can_write(Stream& s) {
    State& st = state(s);
    if (st.flags & kFailed) return false;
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
    unsigned char* kept_end;  // after the kept lines (line-buffered only)
    bool line_end;            // stopped after a line end that must be sent now (kEachLine)
};

// Where the character functions' buffer would end: the buffer's end, but on
// a line-buffered stream no further than kBufferSize past the kept lines.
inline unsigned char* limit_of(unsigned char* kept_end, unsigned char* buffer_end,
                               Sending sending) {
    if (sending == Sending::kWhenFull ||
        buffer_end - kept_end <= static_cast<std::ptrdiff_t>(kBufferSize)) {
        return buffer_end;
    }
    return kept_end + kBufferSize;
}

#if defined(__SSE2__) && !defined(QUILLMARSH_PORTABLE)
// Stores the text 16 characters at a time while a whole vector and a line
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
// nothing here sends. Away from the limit, text is stored a vector at a
// time.
inline Store store_pieces(Store s, const char* end, unsigned char* buffer_end, Sending sending) {
    unsigned char* limit = limit_of(s.kept_end, buffer_end, sending);
    while (s.p < end) {
        if (!store_vectors(s, end, limit) && !store_piece(s, end, limit)) break;
        if (sending == Sending::kWhenFull) continue;
        s.kept_end = s.w;
        if (sending == Sending::kEachLine) {
            s.line_end = true;
            return s;
        }
        limit = limit_of(s.kept_end, buffer_end, sending);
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
        auto room = static_cast<std::size_t>(limit_of(s.kept_end, buffer_end, sending) - s.w);
        std::size_t window = std::min(left, room);
        const void* nl = sending == Sending::kEachLine ? std::memchr(s.p, '\n', window)
                                                       : ::memrchr(s.p, '\n', window);
        if (!nl) {
            if (left + 2 > room) break;
            std::memcpy(s.w, s.p, left);
            return {end, s.w + left, s.kept_end, false};
        }
        auto n = static_cast<std::size_t>(static_cast<const char*>(nl) + 1 - s.p);
        std::memcpy(s.w, s.p, n);
        s.p += n;
        s.w += n;
        if (sending == Sending::kWhenFull) continue;
        s.kept_end = s.w;
        if (sending == Sending::kEachLine) return {s.p, s.w, s.kept_end, true};
    }
    return s;
}

// How the text of a write comes: as characters, or in stored form.
enum class Form { kCharacters, kStored };

// Text going into a stream within one call. The writer keeps the stream's
// write position while it stores, and gives it back to the stream around
// every send of the stream's own and when it is done.
//
// A line-buffered stream keeps its complete lines back until the call ends,
// where they may go together: the text after the kept lines,
// [kept_end_, wpos_), is what the character functions' buffer would hold,
// and it meets the same edges, kBufferSize bytes from kept_end_.
class Writer {
  public:
    Writer(Stream& s, Form form)
        : s_(s),
          st_(state(s)),
          wpos_(Access::write_at(s)),
          kept_end_(st_.buf),
          sending_(st_.sending),
          stored_(form == Form::kStored) {}

    ~Writer() {
        if (!(st_.flags & kFailed)) Access::write_at(s_) = wpos_;
    }

    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    bool append(const char* p, std::size_t n) {
        const char* const end = p + n;
        while (p < end) {
            Store at{p, wpos_, kept_end_, false};
            unsigned char* buffer_end = st_.buf + st_.size;
            Store r = stored_ ? store_stored(at, end, buffer_end, sending_)
                              : store_pieces(at, end, buffer_end, sending_);
            p = r.p;
            wpos_ = r.w;
            kept_end_ = r.kept_end;
            if (r.line_end) {
                if (!send_kept_lines()) return false;
            } else if (p < end && !store_at_edge(p, end)) {
                return false;
            }
        }
        return true;
    }

    // Sends the kept lines; what follows them stays.
    bool send_kept_lines() {
        if (kept_end_ == st_.buf) return true;
        if (int e = write_all(st_.fd, st_.buf, kept_end_ - st_.buf)) {
            fail(s_, e);
            return false;
        }
        std::size_t rest = wpos_ - kept_end_;
        std::memmove(st_.buf, kept_end_, rest);
        wpos_ = st_.buf + rest;
        kept_end_ = st_.buf;
        return true;
    }

  private:
    unsigned char* limit() const { return limit_of(kept_end_, st_.buf + st_.size, sending_); }

    std::size_t room() const { return static_cast<std::size_t>(limit() - wpos_); }

    // Where the text before the line end at `nl` stops: in stored form, at
    // the CR before the LF, which belongs to the line end.
    const char* before_line_end(const char* p, const char* nl) const {
        return stored_ && nl > p ? nl - 1 : nl;
    }

    // The piece at p, up to and including its line end, does not fit below
    // the limit: stored as the character functions would, sending on the way.
    bool store_at_edge(const char*& p, const char* end) {
        auto* nl = static_cast<const char*>(std::memchr(p, '\n', end - p));
        const char* stop = nl ? before_line_end(p, nl) : end;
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
        // The line joins the kept lines, or goes at once where lines go a
        // send each.
        kept_end_ = wpos_;
        return sending_ != Sending::kEachLine || send_kept_lines();
    }

    // With the kept lines sent first, the buffer is what the character
    // functions would hold; only then is a send of theirs due.
    bool make_room(std::size_t need) {
        if (room() >= need) return true;
        if (kept_end_ != st_.buf) {
            if (!send_kept_lines()) return false;
            if (room() >= need) return true;
        }
        return send_stream_buffer();
    }

    // A send of the character functions' own, through the stream.
    bool send_stream_buffer() {
        Access::write_at(s_) = wpos_;
        if (send_buffer(s_) != 0) return false;
        wpos_ = Access::write_at(s_);
        return true;
    }

    Stream& s_;
    State& st_;
    unsigned char* wpos_;
    unsigned char* kept_end_;
    const Sending sending_;
    const bool stored_;
};

// Returns the stream's failure, 0 while all is well.
int write_text(Stream& s, const char* p, std::size_t n, Form form, bool line_end = false) {
    if (can_write(s)) {
        Writer w(s, form);
        if (w.append(p, n) && (!line_end || w.append("\n", 1))) w.send_kept_lines();
    }
    return state(s).failure;
}

}  // namespace

namespace internal {

Sending sending_for_lines(int fd, const struct stat& st) {
    if (S_ISREG(st.st_mode)) return Sending::kLinesTogether;
    if (S_ISFIFO(st.st_mode)) return Sending::kLinesAtomic;
    bool null_device = S_ISCHR(st.st_mode) && st.st_rdev == makedev(1, 3);
    if (null_device || (S_ISCHR(st.st_mode) && ::isatty(fd))) return Sending::kLinesTogether;
    return Sending::kEachLine;
}

void start_writing(Stream& s, Sending sending, unsigned char* large, std::size_t size) {
    State& st = state(s);
    st.flags |= kStarted;
    st.sending = sending;
    bool large_buffer = sending == Sending::kLinesTogether && large;
    st.buf = large_buffer ? large : st.own;
    st.size = large_buffer ? size : kBufferSize;
    Access::write_at(s) = st.buf;
    // The character functions never see more than their 4096 bytes.
    Access::write_end(s) = st.buf + kBufferSize;
}

int send_buffer(Stream& s) {
    State& st = state(s);
    unsigned char*& at = Access::write_at(s);
    if (st.flags & kFailed) return st.failure;
    if (at == nullptr || at == st.buf) return 0;
    if (int e = write_all(st.fd, st.buf, at - st.buf)) {
        fail(s, e);
        return e;
    }
    at = st.buf;
    return 0;
}

}  // namespace internal

int Stream::put_slow(Stream& s, unsigned char c) {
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

int put_line(Stream& s, const char* text) {
    return write_text(s, text, std::strlen(text), Form::kCharacters, true);
}

int flush(Stream& s) {
    if (state(s).flags & kWriter) send_buffer(s);
    return state(s).failure;
}

namespace {

// The whole pieces that a fully buffered stream stores without sending; a
// line-buffered stream sends at every line end, and stores none here.
Store store_whole_pieces(Stream& s, const char* p, const char* end) {
    Store r{p, Access::write_at(s), state(s).buf, false};
    if (state(s).sending != Sending::kWhenFull) return r;
    return store_pieces(r, end, Access::write_end(s), Sending::kWhenFull);
}

// Of the piece that does not fit whole, what fits before the buffer's edge
// and before its line end, which would send.
Store store_up_to_edge(Stream& s, Store r, const char* end) {
    std::size_t k = std::min<std::size_t>(end - r.p, Access::write_end(s) - r.w);
    if (auto* nl = std::memchr(r.p, '\n', k)) k = static_cast<const char*>(nl) - r.p;
    std::memcpy(r.w, r.p, k);
    return {r.p + k, r.w + k, r.kept_end, false};
}

}  // namespace

namespace internal {

std::size_t fill_without_sending(Stream& s, const char* p, std::size_t n,
                                 std::string_view& stored) {
    stored = {};
    if (!can_write(s)) return 0;
    unsigned char* const start = Access::write_at(s);
    Store r = store_up_to_edge(s, store_whole_pieces(s, p, p + n), p + n);
    Access::write_at(s) = r.w;
    stored = {reinterpret_cast<const char*>(start), static_cast<std::size_t>(r.w - start)};
    return static_cast<std::size_t>(r.p - p);
}

int write_stored(Stream& s, std::string_view stored) {
    return write_text(s, stored.data(), stored.size(), Form::kStored);
}

}  // namespace internal

std::size_t copy_to_both(Stream& first, Stream& second, std::string_view text) {
    std::string_view stored;
    std::size_t kept = fill_without_sending(second, text.data(), text.size(), stored);
    // The first stream stores the second's bytes as they stand: the text is
    // translated once for both.
    write_stored(first, stored);
    if (kept == text.size()) return kept;
    // The character that makes the second stream send, to the first first.
    write(first, text.data() + kept, 1);
    write(second, text.data() + kept, 1);
    return kept + 1;
}

}  // namespace textio
