// Watching where a stream's sends fall: the stream writes to a sequenced-packet
// socket, which keeps every write() as a message of its own, and a thread
// collects the messages as they come so that the writer never waits.
#pragma once

#include <quillmarsh/textio.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal.h"

namespace sends {

// How a stream under test is set up: how it sends, and the size of the
// buffer that keeps lines that go together.
using Setup = textio::internal::Setup;

// The policy that a fuzz target's two choices name: fully buffered, or
// line-buffered with a send per line (0), lines atomic (1) or together (2).
inline textio::internal::Sending sending_of(bool line_buffered, int lines) {
    using textio::internal::Sending;
    if (!line_buffered) return Sending::kWhenFull;
    if (lines == 0) return Sending::kEachLine;
    return lines == 1 ? Sending::kLinesAtomic : Sending::kLinesTogether;
}

// One write() that reached the socket, or a mark the test put between two
// steps (`mark` true, `bytes` empty).
struct Send {
    bool mark = false;
    std::string bytes;
    bool operator==(const Send&) const = default;
};

class Recorder {
  public:
    // A socket, with no stream on it yet.
    Recorder();
    // A socket, and a fresh output stream on it set up as `setup` says.
    explicit Recorder(const Setup& setup);
    ~Recorder();
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    textio::Stream& stream() { return *streams_.front(); }
    // One more stream on the same socket, so that the order of the two
    // streams' sends shows.
    textio::Stream& attach(const Setup& setup);
    // Frees a stream of attach() without sending anything.
    void detach(textio::Stream& s);
    // Separates what was sent before from what comes after.
    void mark();
    // Returns every send and mark so far, in order, and forgets them: the
    // recording goes on.
    std::vector<Send> take();
    // Ends the recording and returns every send and mark not taken, in order.
    std::vector<Send> collect();

  private:
    int writer_ = -1;
    int reader_ = -1;
    std::vector<textio::Stream*> streams_;
    std::mutex mutex_;
    std::condition_variable taken_;
    bool end_seen_ = false;  // the collector has seen take()'s own mark
    std::vector<Send> sends_;
    std::thread collector_;
    bool collected_ = false;
};

// The sends between marks: element i holds what step i sent.
std::vector<std::vector<std::string>> by_step(const std::vector<Send>& sends);

// One step of a mix, and what it does on both streams: the characters of
// `text` one by one on the first, the block operation on the second.
struct Step {
    // kStored writes the text's stored form with write_stored().
    enum Kind { kWrite, kFill, kLine, kCharacter, kFlush, kStored } kind;
    std::string text;  // for kCharacter, its first character, or a line end
};

// Runs the steps on two fresh streams set up alike. Returns an empty text
// when every step sent the same bytes at the same points, but for complete
// lines sent together where the setup lets them, else what differed first.
std::string compare(const std::vector<Step>& steps, const Setup& setup);

// Why the sends of one step by the block operations are not a possible
// outcome of the character functions' sends, or an empty text if they are.
std::string compare_sends(const std::vector<std::string>& by_character,
                          const std::vector<std::string>& by_block, const Setup& setup);

}  // namespace sends
