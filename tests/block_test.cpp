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

void run_mix(unsigned seed, bool line_buffered, std::size_t size) {
    Mix mix(seed);
    std::vector<Step> steps;
    for (int i = 0; i < 120; ++i) {
        std::string text = mix.text();
        steps.push_back({static_cast<Step::Kind>(mix.pick(5)), text});
    }
    EXPECT_EQ(sends::compare(steps, line_buffered, size), "") << "seed " << seed;
}

TEST(BlockOperations, SendLikeCharactersOnAFullyBufferedStream) {
    for (unsigned seed = 1; seed <= 40 && !::testing::Test::HasFailure(); ++seed)
        run_mix(seed, false, 4096);
}

TEST(BlockOperations, SendLikeCharactersOnAFullyBufferedStreamWithALargeBuffer) {
    for (unsigned seed = 1; seed <= 20 && !::testing::Test::HasFailure(); ++seed)
        run_mix(seed, false, 65536);
}

TEST(BlockOperations, SendLikeCharactersOnALineBufferedStream) {
    for (unsigned seed = 1; seed <= 40 && !::testing::Test::HasFailure(); ++seed)
        run_mix(seed, true, 65536);
}

TEST(BlockOperations, SendLikeCharactersOnALineBufferedStreamWithNoRoomToHoldLines) {
    for (unsigned seed = 1; seed <= 20 && !::testing::Test::HasFailure(); ++seed)
        run_mix(seed, true, 4096);
}

// Runs are copied a vector at a time away from the buffer's edge; these put
// a line end at every place near it, with every amount of room left.
TEST(BlockOperations, LineEndsNearTheEdgeSendLikeCharacters) {
    for (bool line_buffered : {false, true}) {
        for (std::size_t room = 1; room <= 40; ++room) {
            for (std::size_t at = 0; at <= 40; ++at) {
                std::vector<Step> steps = {
                    {Step::kWrite, std::string(textio::kBufferSize - room, 'x')},
                    {Step::kWrite, std::string(at, 'y') + "\n" + std::string(40, 'z') + "\n"},
                    {Step::kFill, std::string(at, 'v') + "\n" + std::string(40, 'w')}};
                std::size_t size = line_buffered ? 65536 : textio::kBufferSize;
                ASSERT_EQ(sends::compare(steps, line_buffered, size), "")
                    << "room " << room << ", line end at " << at << ", line-buffered "
                    << line_buffered;
            }
        }
    }
}

TEST(BlockOperations, ALineBufferedRunSendsItsLinesTogether) {
    textio::Stream s;
    sends::Recorder recorder(s, true, 65536);
    std::string lines;
    for (int i = 0; i < 100; ++i) lines += "line " + std::to_string(i) + "\n";
    textio::write(s, lines.data(), lines.size());
    recorder.mark();
    textio::write(s, "tail", 4);
    recorder.mark();
    textio::write(s, "\n", 1);
    auto steps = sends::by_step(recorder.finish());
    ASSERT_EQ(steps.size(), 3u);
    EXPECT_EQ(steps[0], std::vector<std::string>{expected::crlf(lines)});
    EXPECT_TRUE(steps[1].empty()) << "a line without its end is sent";
    EXPECT_EQ(steps[2], std::vector<std::string>{"tail\r\n"});
}

}  // namespace
