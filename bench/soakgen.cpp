// Writes SIZE bytes of random text to standard output in writes of random
// sizes: words, lone CRs, LF and CR LF line ends, long lines now and then,
// but no Ctrl-Z (it would end the text on a pipe). The same SEED gives the
// same bytes, however they are cut.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

std::uint64_t state;

std::uint64_t next() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
}

}  // namespace

int main(int argc, char* argv[]) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: soakgen SIZE SEED\n");
        return 2;
    }
    unsigned long long size = std::strtoull(argv[1], nullptr, 10);
    state = std::strtoull(argv[2], nullptr, 10) * 0x9E3779B97F4A7C15ULL | 1;
    static char block[1 << 17];
    std::uint64_t cut = state;  // the cuts come from a stream of their own
    auto next_cut = [&cut] {
        cut ^= cut << 13;
        cut ^= cut >> 7;
        cut ^= cut << 17;
        return cut;
    };
    bool lf_due = false;  // a CR LF pair was cut between two writes: its LF comes next
    while (size > 0) {
        std::size_t n = next_cut() % 4 == 0 ? 1 + next_cut() % 16 : 1 + next_cut() % sizeof block;
        if (n > size) n = size;
        for (std::size_t i = 0; i < n; ++i) {
            if (lf_due) {
                block[i] = '\n';
                lf_due = false;
                continue;
            }
            std::uint64_t r = next() % 1000;
            block[i] = r < 20 ? '\n' : r < 28 ? '\r' : r < 30 ? '\t' : r < 200 ? ' ' : 'a' + r % 26;
            if (r == 999) {  // a CR LF pair, maybe cut between two writes
                block[i] = '\r';
                lf_due = i + 1 == n;
                if (!lf_due) block[++i] = '\n';
            }
        }
        for (std::size_t done = 0; done < n;) {
            ssize_t w = ::write(1, block + done, n - done);
            if (w <= 0) return 1;
            done += static_cast<std::size_t>(w);
        }
        size -= n;
    }
    return 0;
}
