// The floor tee is measured against: reads standard input in blocks of the
// given size, turns each LF into CR LF once, and writes the block to standard
// error and to the named file (or standard output). With FILEBLOCK the file
// is sent in writes of exactly that many bytes (the last one excepted), as a
// stream that keeps its buffer's edges sends it. No Ctrl-Z, no CR LF on
// input, no line buffering: only the work that cannot be avoided.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

static bool write_all(int fd, const char* p, std::size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w <= 0) return false;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

int main(int argc, char* argv[]) {
    if (argc < 2 || argc > 4) {
        std::fprintf(stderr, "usage: copier BLOCK [FILE [FILEBLOCK]]\n");
        return 2;
    }
    std::size_t block = std::strtoul(argv[1], nullptr, 10);
    int second = 1;
    if (argc >= 3) {
        second = ::open(argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0666);
        if (second < 0) return 1;
    }
    std::size_t edge = argc == 4 ? std::strtoul(argv[3], nullptr, 10) : 0;
    // Plain C allocation: like the programs, the copier loads no C++ runtime.
    auto* in = static_cast<char*>(std::malloc(block));
    auto* out = static_cast<char*>(std::malloc(2 * block + edge));
    if (!in || !out) return 1;
    std::size_t held = 0;  // bytes short of the file's next edge, kept at the front of `out`
    for (;;) {
        ssize_t n = ::read(0, in, block);
        if (n < 0) return 1;
        if (n == 0) break;
        const char* p = in;
        const char* end = p + n;
        char* const start = out + held;
        char* w = start;
        while (p < end) {
            const char* nl = static_cast<const char*>(std::memchr(p, '\n', end - p));
            const char* stop = nl ? nl : end;
            std::memcpy(w, p, stop - p);
            w += stop - p;
            p = stop;
            if (nl) {
                *w++ = '\r';
                *w++ = '\n';
                ++p;
            }
        }
        if (!write_all(2, start, w - start)) return 1;
        std::size_t size = w - out;
        std::size_t sent = 0;
        if (!edge) {
            if (!write_all(second, out, size)) return 1;
            sent = size;
        }
        for (; edge && size - sent >= edge; sent += edge) {
            if (!write_all(second, out + sent, edge)) return 1;
        }
        held = size - sent;
        std::memmove(out, out + sent, held);
    }
    if (!write_all(second, out, held)) return 1;
    return ::close(second) == 0 ? 0 : 1;
}
