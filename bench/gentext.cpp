// Writes SIZE bytes of deterministic text to standard output: lines of words
// of random length, each ending in LF, the way a log or a listing looks.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

int main(int argc, char* argv[]) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: gentext SIZE\n");
        return 2;
    }
    unsigned long long size = std::strtoull(argv[1], nullptr, 10);
    std::uint64_t state = 0x2545F4914F6CDD1DULL;  // fixed seed: every run writes the same text
    auto next = [&state] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    static char block[1 << 16];
    std::size_t fill = 0;
    std::size_t column = 0;
    std::size_t line_length = 1 + next() % 100;
    for (unsigned long long i = 0; i < size; ++i) {
        char c;
        if (i + 1 == size || column == line_length) {
            c = '\n';
            column = 0;
            line_length = 1 + next() % 100;
        } else {
            std::uint64_t r = next() % 32;
            c = r < 26 ? static_cast<char>('a' + r) : ' ';
            ++column;
        }
        block[fill++] = c;
        if (fill == sizeof block || i + 1 == size) {
            if (::write(1, block, fill) != static_cast<ssize_t>(fill)) return 1;
            fill = 0;
        }
    }
    return 0;
}
