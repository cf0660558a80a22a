// The block operations against the character ones: the same bytes in the same
// sends, for random mixes of runs, characters, fills and flushes. Each step
// runs on two streams, one character at a time on the first and with the
// block operation on the second, and what each step sent is compared.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "expected.h"
#include "sends.h"
#include "textio.h"

namespace {

using Steps = std::vector<std::vector<std::string>>;

std::string joined(const std::vector<std::string>& pieces) {
    std::string all;
    for (const std::string& p : pieces) all += p;
    return all;
}

// Offsets within a step at which one send ends and the next begins.
std::vector<std::size_t> edges(const std::vector<std::string>& pieces) {
    std::vector<std::size_t> at;
    std::size_t offset = 0;
    for (const std::string& p : pieces) at.push_back(offset += p.size());
    return at;
}

// The one liberty of the block operations: a line-buffered stream may send
// several lines of one call together, so an edge after a line end may go.
// Every other edge stays, and nothing new appears.
void expect_same_sends(const std::vector<std::string>& by_character,
                       const std::vector<std::string>& by_block, bool line_buffered,
                       const std::string& where) {
    if (!line_buffered) {
        EXPECT_EQ(by_block, by_character) << where;
        return;
    }
    std::string bytes = joined(by_character);
    ASSERT_EQ(joined(by_block), bytes) << where;
    std::vector<std::size_t> kept = edges(by_block);
    std::vector<std::size_t> all = edges(by_character);
    for (std::size_t e : kept) {
        EXPECT_TRUE(std::find(all.begin(), all.end(), e) != all.end())
            << where << ": a send ends at " << e << ", which no character send does";
    }
    for (std::size_t e : all) {
        bool after_line_end = e >= 2 && bytes.compare(e - 2, 2, "\r\n") == 0;
        if (!after_line_end) {
            EXPECT_TRUE(std::find(kept.begin(), kept.end(), e) != kept.end())
                << where << ": the send that ends at " << e << " (within a line) was moved";
        }
    }
}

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

void put_all(const std::string& text, textio::Stream& s) {
    for (char c : text) textio::put(c, s);
}

void run_mix(unsigned seed, bool line_buffered, std::size_t size) {
    textio::Stream by_character, by_block;
    sends::Recorder one(by_character, line_buffered, size);
    sends::Recorder two(by_block, line_buffered, size);
    Mix mix(seed);
    std::vector<std::string> what;
    for (int step = 0; step < 120; ++step) {
        std::string text = mix.text();
        switch (mix.pick(5)) {
            case 0:
                what.push_back("write");
                put_all(text, by_character);
                textio::write(by_block, text.data(), text.size());
                break;
            case 1: {
                // Character by character, where the fill stops must be where
                // the first send happens.
                what.push_back("fill");
                for (char c : text) {
                    textio::put(c, by_character);
                    one.mark();
                }
                std::size_t kept = textio::fill(by_block, text.data(), text.size());
                for (std::size_t i = 0; i < kept; ++i) two.mark();
                for (std::size_t i = kept; i < text.size(); ++i) {
                    textio::put(text[i], by_block);
                    two.mark();
                }
                break;
            }
            case 2: {
                what.push_back("line");
                put_all(text + "\n", by_character);
                textio::put_line(by_block, text.c_str());
                break;
            }
            case 3:
                what.push_back("character");
                textio::put(text.empty() ? '\n' : text[0], by_character);
                textio::put(text.empty() ? '\n' : text[0], by_block);
                break;
            default:
                what.push_back("flush");
                textio::flush(by_character);
                textio::flush(by_block);
        }
        one.mark();
        two.mark();
    }
    textio::flush(by_character);
    textio::flush(by_block);
    Steps a = sends::by_step(one.finish());
    Steps b = sends::by_step(two.finish());
    ASSERT_EQ(a.size(), b.size()) << "seed " << seed;
    for (std::size_t i = 0; i < a.size(); ++i) {
        expect_same_sends(a[i], b[i], line_buffered,
                          "seed " + std::to_string(seed) + " step " + std::to_string(i));
        if (::testing::Test::HasFailure()) return;  // one report per mix is enough to find it
    }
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
    Steps steps = sends::by_step(recorder.finish());
    ASSERT_EQ(steps.size(), 3u);
    EXPECT_EQ(steps[0], std::vector<std::string>{expected::crlf(lines)});
    EXPECT_TRUE(steps[1].empty()) << "a line without its end is sent";
    EXPECT_EQ(steps[2], std::vector<std::string>{"tail\r\n"});
}

}  // namespace
