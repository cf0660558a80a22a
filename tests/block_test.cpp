// The block operations against the character ones: the same bytes in the same
// sends, for random mixes of runs, characters, fills and flushes. Each step
// runs on two streams, one character at a time on the first and with the
// block operation on the second, and what each step sent is compared.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <quillmarsh/textio.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "expected.h"
#include "sends.h"

namespace {

using sends::Step;

class Mix {
  public:
    explicit Mix(unsigned seed) : random_(seed) {}

    // Text in which line ends are absent, rare or frequent, so that lines
    // meet the buffer's edge in every way; lengths reach past a buffer.
    std::string text() {
        static const std::size_t kLengths[] = {0, 1, 2, 7, 60, 300, 4094, 4095, 4096, 4097, 9000};
        std::size_t length = pick(4) == 0 ? kLengths[pick(std::size(kLengths))] : pick(200);
        unsigned line_every = std::vector<unsigned>{0, 2, 40, 700, 5000}[pick(5)];
        std::string t;
        for (std::size_t i = 0; i < length; ++i) {
            if (line_every && pick(line_every) == 0) {
                t += '\n';
            } else {
                t += "ab\r\x1a "[pick(5)];
            }
        }
        return t;
    }

    unsigned pick(std::size_t n) { return static_cast<unsigned>(random_() % n); }

  private:
    std::mt19937 random_;
};

using textio::internal::Sending;

struct Kind {
    const char* what;
    sends::Setup setup;
    unsigned seeds;
};

const Kind kKinds[] = {
    {"fully buffered", {}, 40},
    {"line-buffered, lines together in a large buffer",
     {.sending = Sending::kLinesTogether, .size = 65536},
     40},
    {"line-buffered, lines together in no more than the buffer",
     {.sending = Sending::kLinesTogether},
     20},
    {"line-buffered, lines together while a pipe keeps them whole",
     {.sending = Sending::kLinesAtomic},
     20},
    {"line-buffered, a write per line", {.sending = Sending::kEachLine}, 20},
};

std::string run_mix(unsigned seed, const sends::Setup& setup) {
    Mix mix(seed);
    std::vector<Step> steps;
    for (int i = 0; i < 120; ++i) {
        std::string text = mix.text();
        steps.push_back({static_cast<Step::Kind>(mix.pick(6)), text});
    }
    return sends::compare(steps, setup);
}

TEST(BlockOperations, SendLikeCharactersInRandomMixes) {
    for (const Kind& s : kKinds) {
        SCOPED_TRACE(s.what);
        for (unsigned seed = 1; seed <= s.seeds; ++seed) {
            ASSERT_EQ(run_mix(seed, s.setup), "") << s.what << ", seed " << seed;
        }
    }
}

// Runs are copied a vector at a time away from the buffer's edge; these put
// a line end at every place near it, with every amount of room left.
TEST(BlockOperations, LineEndsNearTheEdgeSendLikeCharacters) {
    for (const Kind& s : kKinds) {
        SCOPED_TRACE(s.what);
        for (std::size_t room = 1; room <= 40; ++room) {
            for (std::size_t at = 0; at <= 40; ++at) {
                const std::string fill = std::string(textio::kBufferSize - room, 'x');
                const std::string lines = std::string(at, 'y') + "\n" + std::string(40, 'z') + "\n";
                const std::string part = std::string(at, 'v') + "\n" + std::string(40, 'w');
                std::vector<Step> steps = {
                    {Step::kWrite, fill}, {Step::kWrite, lines}, {Step::kFill, part}};
                ASSERT_EQ(sends::compare(steps, s.setup), "")
                    << s.what << ", room " << room << ", line end at " << at;
                // In stored form, with a CR of the text just before a line end.
                steps = {
                    {Step::kWrite, fill}, {Step::kStored, "\r" + lines}, {Step::kStored, part}};
                ASSERT_EQ(sends::compare(steps, s.setup), "")
                    << s.what << ", stored, room " << room << ", line end at " << at;
            }
        }
    }
}

// What one run of many short lines sends, by where the stream's lines may go.
TEST(BlockOperations, TheLinesOfOneRunGoTogetherOnlyWhereTheOutputAllows) {
    std::string lines;
    for (int i = 0; i < 1000; ++i) lines += "line " + std::to_string(i) + "\n";
    struct {
        const char* what;
        sends::Setup setup;
        std::size_t most_sends, largest;
    } cases[] = {
        {"a regular file, a terminal",
         {.sending = Sending::kLinesTogether, .size = 65536},
         1,
         65536},
        {"a pipe", {.sending = Sending::kLinesAtomic}, 4, textio::kBufferSize},
        {"a socket", {.sending = Sending::kEachLine}, 1000, 11},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        sends::Recorder recorder(c.setup);
        textio::Stream& s = recorder.stream();
        textio::write(s, lines.data(), lines.size());
        recorder.mark();
        textio::write(s, "tail", 4);
        recorder.mark();
        textio::write(s, "\n", 1);
        auto steps = sends::by_step(recorder.collect());
        ASSERT_EQ(steps.size(), 3u) << c.what;
        std::string sent;
        for (const std::string& send : steps[0]) {
            EXPECT_LE(send.size(), c.largest) << c.what;
            EXPECT_EQ(send.substr(send.size() - 2), "\r\n") << c.what << ": a line is cut";
            sent += send;
        }
        EXPECT_EQ(sent, expected::crlf(lines)) << c.what;
        EXPECT_LE(steps[0].size(), c.most_sends) << c.what;
        EXPECT_GT(steps[0].size() * c.largest, sent.size() - 1) << c.what;
        EXPECT_TRUE(steps[1].empty()) << c.what << ": a line without its end is sent";
        EXPECT_EQ(steps[2], std::vector<std::string>{"tail\r\n"}) << c.what;
    }
}

}  // namespace
