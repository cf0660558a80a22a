/*
 * Records each write() that a stream makes as one message on a sequenced-packet socket, and checks
 * that block operations send what a character at a time could have sent. A Recorder's collector
 * thread appends each message to sends_ under mutex_. Marks written on the same socket split the
 * recording into steps. take() waits for its own mark, so every earlier write is already stored,
 * and collect() ends the thread. compare() drives two streams with the same steps, splits each
 * recording with by_step(), and judges every step with compare_sends().
 */
#include "sends.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "expected.h"
#include "harness.h"
#include "internal.h"

namespace sends {

namespace {

// A mark is a message of its own that no stream under test writes: the tests
// write no 0xFF byte. take() writes a mark of its own.
const std::string kMark = "\xff\xfe mark \xfe\xff";
const std::string kTakeMark = "\xff\xfe take \xfe\xff";

}  // namespace

Recorder::Recorder() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0)
        harness::die("socketpair");
    writer_ = fds[0];
    reader_ = fds[1];
    collector_ = std::thread([this] {
        std::vector<char> message(1 << 20);
        for (;;) {
            ssize_t n = ::recv(reader_, message.data(), message.size(), 0);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) harness::die("recv");
            // collect()'s shutdown(SHUT_WR) lets the queued messages drain first, then brings this
            // zero and ends the thread.
            if (n == 0) return;  // the writer has closed
            std::string bytes(message.data(), static_cast<std::size_t>(n));
            std::lock_guard<std::mutex> lock(mutex_);
            // take()'s mark is never stored: it only wakes take().
            if (bytes == kTakeMark) {
                end_seen_ = true;
                taken_.notify_one();
            } else if (bytes == kMark) {
                sends_.push_back({true, {}});
            } else {
                sends_.push_back({false, std::move(bytes)});
            }
        }
    });
}

// Delegates first, so the collector is already reading before the stream can send.
Recorder::Recorder(const Setup& setup) : Recorder() { attach(setup); }

textio::Stream& Recorder::attach(const Setup& setup) {
    streams_.push_back(textio::internal::attach(writer_, setup));
    return *streams_.back();
}

// Removed from streams_ as well, so the destructor never detaches it a second time.
void Recorder::detach(textio::Stream& s) {
    streams_.erase(std::find(streams_.begin(), streams_.end(), &s));
    textio::internal::detach(&s);
}

Recorder::~Recorder() {
    // The collector must be joined before the thread object is destroyed; collected_ keeps a
    // second shutdown and close from following an earlier collect().
    if (!collected_) collect();
    for (textio::Stream* s : streams_) textio::internal::detach(s);
}

void Recorder::mark() {
    if (::write(writer_, kMark.data(), kMark.size()) != ssize_t(kMark.size())) {
        harness::die("write mark");
    }
}

// The mark travels behind every earlier write on the same socket, so once the collector has seen
// it, sends_ holds all of them in order; end_seen_ is cleared for the next take().
std::vector<Send> Recorder::take() {
    if (::write(writer_, kTakeMark.data(), kTakeMark.size()) != ssize_t(kTakeMark.size())) {
        harness::die("write mark");
    }
    std::unique_lock<std::mutex> lock(mutex_);
    taken_.wait(lock, [this] { return end_seen_; });
    end_seen_ = false;
    return std::exchange(sends_, {});
}

std::vector<Send> Recorder::collect() {
    collected_ = true;
    ::shutdown(writer_, SHUT_WR);
    // Joined before sends_ is read, so the read needs no lock.
    collector_.join();
    ::close(writer_);
    ::close(reader_);
    return sends_;
}

// Starts with one step, so sends before the first mark fall in step 0. For example, a, mark, b, c,
// mark gives {{a},{b,c},{}}, and a trailing mark leaves an empty last step.
std::vector<std::vector<std::string>> by_step(const std::vector<Send>& sends) {
    std::vector<std::vector<std::string>> steps(1);
    for (const Send& s : sends) {
        if (s.mark) {
            steps.emplace_back();
        } else {
            steps.back().push_back(s.bytes);
        }
    }
    return steps;
}

namespace {

// Offsets within a step at which one send ends and the next begins.
std::vector<std::size_t> edges(const std::vector<std::string>& pieces) {
    std::vector<std::size_t> at;
    std::size_t offset = 0;
    // For example, "ab" then "c" gives {2, 3}.
    for (const std::string& p : pieces) at.push_back(offset += p.size());
    return at;
}

std::string joined(const std::vector<std::string>& pieces) {
    std::string all;
    for (const std::string& p : pieces) all += p;
    return all;
}

bool has(const std::vector<std::size_t>& v, std::size_t x) {
    return std::find(v.begin(), v.end(), x) != v.end();
}

}  // namespace

// Lines may go together only on a line-buffered stream whose setup lets them,
// so an edge after a line end may go there, but on a pipe no send may pass
// what one write keeps whole. Every other edge stays, and nothing new appears.
std::string compare_sends(const std::vector<std::string>& by_character,
                          const std::vector<std::string>& by_block, const Setup& setup) {
    std::string bytes = joined(by_character);
    if (joined(by_block) != bytes) return "other bytes were sent";
    std::vector<std::size_t> kept = edges(by_block);
    std::vector<std::size_t> all = edges(by_character);
    // Every edge of the block stream must also be an edge of the character stream.
    for (std::size_t e : kept) {
        if (!has(all, e))
            return "a send ends at " + std::to_string(e) + ", which no character send does";
    }
    using textio::internal::Sending;
    bool together =
        setup.sending == Sending::kLinesAtomic || setup.sending == Sending::kLinesTogether;
    // A missing edge is forgiven only after a CR LF, and only when lines go together. For example,
    // {"a\r\n","b\r\n"} against {"a\r\nb\r\n"} lacks edge 3, which follows "\r\n".
    for (std::size_t e : all) {
        // e >= 2 keeps compare() from starting before the text.
        bool after_line_end = e >= 2 && bytes.compare(e - 2, 2, "\r\n") == 0;
        if (!has(kept, e) && (!together || !after_line_end)) {
            return "the send that ends at " + std::to_string(e) + " is missing";
        }
    }
    if (setup.sending == Sending::kLinesAtomic) {
        for (const std::string& send : by_block) {
            if (send.size() > textio::kBufferSize)
                return "a send of " + std::to_string(send.size()) + " bytes may be torn on a pipe";
        }
    }
    return {};
}

std::string compare(const std::vector<Step>& steps, const Setup& setup) {
    // Two recordings for the whole process, and two fresh streams each time:
    // a thread started per comparison would cost more than the comparison
    // itself under an emulator.
    static Recorder one;
    static Recorder two;
    textio::Stream& by_character = one.attach(setup);
    textio::Stream& by_block = two.attach(setup);
    for (const Step& step : steps) {
        const std::string& text = step.text;
        switch (step.kind) {
            case Step::kWrite:
                harness::put_all(text, by_character);
                textio::write(by_block, text.data(), text.size());
                break;
            case Step::kFill: {
                // Character by character, where the fill stops must be where
                // the first send happens.
                for (char c : text) {
                    textio::put(by_character, c);
                    one.mark();
                }
                std::string_view stored;
                // Each kept character gets a mark on two, matching the mark after each put on one;
                // the rest go by put().
                std::size_t kept = textio::internal::fill_without_sending(by_block, text.data(),
                                                                          text.size(), stored);
                for (std::size_t i = 0; i < kept; ++i) two.mark();
                for (std::size_t i = kept; i < text.size(); ++i) {
                    textio::put(by_block, text[i]);
                    two.mark();
                }
                break;
            }
            case Step::kLine: {
                // put_line takes a C string, so the line stops at its first NUL, and the character
                // stream gets the same line.
                std::string line = text.substr(0, text.find('\0'));
                harness::put_all(line + "\n", by_character);
                textio::put_line(by_block, line.c_str());
                break;
            }
            case Step::kCharacter:
                textio::put(by_character, text.empty() ? '\n' : text[0]);
                textio::put(by_block, text.empty() ? '\n' : text[0]);
                break;
            case Step::kFlush:
                textio::flush(by_character);
                textio::flush(by_block);
                break;
            case Step::kStored:
                harness::put_all(text, by_character);
                // write_stored gets the stored form, with line ends already CR LF.
                textio::internal::write_stored(by_block, expected::crlf(text));
        }
        // A mark after every step on both recorders lines their steps up.
        one.mark();
        two.mark();
    }
    textio::flush(by_character);
    textio::flush(by_block);
    // detach sends nothing, so the flushes above must come first.
    one.detach(by_character);
    two.detach(by_block);
    // take() rather than collect(), because the static recorders serve later comparisons.
    auto a = by_step(one.take());
    auto b = by_step(two.take());
    if (a.size() != b.size()) return "the steps do not line up";
    for (std::size_t i = 0; i < a.size(); ++i) {
        std::string difference = compare_sends(a[i], b[i], setup);
        if (!difference.empty()) return "mark " + std::to_string(i) + ": " + difference;
    }
    return {};
}

}  // namespace sends
