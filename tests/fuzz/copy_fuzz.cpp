// tee's copy against the loop that copies one character at a time: random
// input in random reads, from a pipe-like or a disk input, to displays and
// second copies of every kind of buffering, some of them files under a
// file-size limit so that writes fail part of the way. Both must end with
// the same status, leave the same bytes in every file, and send the same
// records to every socket, but for complete lines that the display's kind
// lets go together. Where both copies share one socket, the order of their
// sends must be the same too.
#include <fuzzer/FuzzedDataProvider.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "copy.h"
#include "internal.h"
#include "sends.h"

namespace {

using textio::internal::Sending;

// The copy as the one-character loop does it, with the same rule for what
// the display is told: a failure of the second copy once, at the start of a
// display line; a read error at the end, on a line of its own.
tee::Status by_characters(textio::Stream& input, textio::Stream* display, tee::Second second) {
    tee::Status status = tee::kCopied;
    bool line_start = true, failed = false;
    int untold = 0;
    auto tell = [&] {
        if (display) {
            textio::print(*display, "error(tee): Cannot write to %s: %s.\n\n", second.name,
                          textio::describe(untold));
        }
        untold = 0;
    };
    auto judge = [&](int code) {
        if (code == 0 || failed) return;
        failed = true;
        if (code == EPIPE) return;
        status = tee::kLost;
        untold = code;
        if (line_start) tell();
    };
    textio::Stream* writing = second.stream;
    for (;;) {
        int c = textio::get(input);
        if (textio::eof(input) || textio::error(input)) break;
        if (display) textio::put(*display, c);
        line_start = c == '\n';
        if (untold && line_start) tell();
        if (writing && textio::put(*writing, c) == textio::kEof) {
            judge(textio::error_code(*writing));
            writing = nullptr;
        }
    }
    if (second.stream) judge(textio::flush(*second.stream));
    int read_error = textio::error_code(input);
    if ((untold || read_error) && !line_start && display) textio::put(*display, '\n');
    if (untold) tell();
    if (read_error) status = tee::kLost;
    int code = display ? textio::flush(*display) : 0;
    if (code != 0 && code != EPIPE) status = tee::kLost;
    return status;
}

enum Where { kSocket, kFile, kNowhere };

struct Config {
    bool input_on_disk;
    std::vector<std::string> chunks;  // one read each from a pipe-like input
    Where display_to, second_to;
    sends::Setup display, second;
    bool shared;   // both copies on one socket
    rlim_t limit;  // the file-size limit while the copy runs
};

std::vector<std::string> as_records(const std::vector<sends::Send>& sends) {
    std::vector<std::string> records;
    for (const sends::Send& s : sends) records.push_back(s.bytes);
    return records;
}

// One output: a socket whose sends are recorded, or a file in memory.
struct Output {
    textio::Stream* stream = nullptr;
    std::unique_ptr<sends::Recorder> recorder;
    int file = -1;

    void to_socket(const sends::Setup& setup) {
        recorder = std::make_unique<sends::Recorder>(setup);
        stream = &recorder->stream();
    }

    void to_file(const sends::Setup& setup) {
        file = ::memfd_create("copy_fuzz", MFD_CLOEXEC);
        if (file < 0) std::abort();
        stream = textio::internal::attach(file, setup);
    }

    // What reached the output: its records, or the file's bytes as one.
    std::vector<std::string> reached() {
        if (recorder) return as_records(recorder->collect());
        std::vector<std::string> whole(1);
        if (file < 0) return whole;
        textio::internal::detach(stream);
        char buf[65536];
        for (off_t at = 0;;) {
            ssize_t n = ::pread(file, buf, sizeof buf, at);
            if (n <= 0) break;
            whole[0].append(buf, static_cast<std::size_t>(n));
            at += n;
        }
        ::close(file);
        return whole;
    }
};

struct Outcome {
    tee::Status status;
    std::vector<std::string> display, second;
};

int input_descriptor(const Config& c) {
    std::string all;
    for (const std::string& chunk : c.chunks) all += chunk;
    if (c.input_on_disk) {
        int fd = ::memfd_create("copy_fuzz_input", MFD_CLOEXEC);
        if (fd < 0 || ::pwrite(fd, all.data(), all.size(), 0) != static_cast<ssize_t>(all.size()))
            std::abort();
        return fd;
    }
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    int space = 1 << 20;
    ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &space, sizeof space);
    for (const std::string& chunk : c.chunks) {
        if (chunk.empty()) continue;  // an empty message would read as the end
        if (::write(fds[0], chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size()))
            std::abort();
    }
    ::close(fds[0]);
    return fds[1];
}

template <typename Copy>
Outcome run(const Config& c, Copy copy) {
    int input_fd = input_descriptor(c);
    textio::Stream* input = textio::internal::attach(input_fd, {.input = true});
    Output display, second;
    if (c.display_to == kSocket) {
        display.to_socket(c.display);
    } else if (c.display_to == kFile) {
        display.to_file(c.display);
    }
    if (c.shared) {
        second.stream = &display.recorder->attach(c.second);
    } else if (c.second_to == kSocket) {
        second.to_socket(c.second);
    } else if (c.second_to == kFile) {
        second.to_file(c.second);
    }
    // A write past the limit must fail with EFBIG, as the layer arranges at
    // start; the fuzzer's own handler for the signal would end the run.
    auto handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit before;
    ::getrlimit(RLIMIT_FSIZE, &before);
    rlimit limit{c.limit, before.rlim_max};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    tee::Status status =
        copy(*input, c.display_to == kNowhere ? nullptr : display.stream,
             tee::Second{c.second_to == kNowhere ? nullptr : second.stream, "F", false});
    ::setrlimit(RLIMIT_FSIZE, &before);
    std::signal(SIGXFSZ, handler);
    textio::internal::detach(input);
    ::close(input_fd);
    Outcome o{status, display.reached(), {}};
    if (!c.shared) o.second = second.reached();
    return o;
}

[[noreturn]] void differ(const char* what, const std::string& how) {
    std::fprintf(stderr, "copy_fuzz: %s: %s\n", what, how.c_str());
    std::abort();
}

void compare(const char* what, Where where, const sends::Setup& setup,
             const std::vector<std::string>& by_characters,
             const std::vector<std::string>& by_runs) {
    if (where == kSocket) {
        std::string how = sends::compare_sends(by_characters, by_runs, setup);
        if (!how.empty()) differ(what, how);
    } else if (by_characters != by_runs) {
        differ(what, "the file differs");
    }
}

sends::Setup any_setup(FuzzedDataProvider& p, bool line_buffered) {
    sends::Setup s;
    s.sending = sends::sending_of(line_buffered, p.ConsumeIntegralInRange(0, 2));
    s.size = p.ConsumeBool() ? textio::kBufferSize : 65536;
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider p(data, size);
    Config c;
    c.input_on_disk = p.ConsumeBool();
    c.display_to = static_cast<Where>(p.ConsumeIntegralInRange(0, 2));
    c.second_to = static_cast<Where>(p.ConsumeIntegralInRange(0, 2));
    c.display = any_setup(p, true);
    c.second = any_setup(p, p.ConsumeIntegralInRange(0, 3) == 0);
    c.shared = c.display_to == kSocket && c.second_to == kSocket &&
               c.display.sending == Sending::kEachLine && p.ConsumeBool();
    c.limit = p.ConsumeBool() ? RLIM_INFINITY : p.ConsumeIntegralInRange<rlim_t>(0, 40000);
    // Each chunk is a pattern repeated to its length, so that few bytes of
    // fuzz reach past every buffer. A few distinct characters make lines of
    // every length and CR LF pairs at every edge; Ctrl-Z is rare, as it ends
    // a pipe-like input.
    std::size_t total = 0;
    while (p.remaining_bytes() > 0 && total < 30000) {
        std::size_t n = p.ConsumeIntegralInRange<std::size_t>(1, textio::kBufferSize - 1);
        std::string pattern;
        for (unsigned char b :
             p.ConsumeBytes<unsigned char>(p.ConsumeIntegralInRange<std::size_t>(1, n))) {
            pattern += b == 0x1a ? '\x1a' : "abcdefg  \r\n\n\n\nxy"[b % 16];
        }
        if (pattern.empty()) break;
        std::string chunk;
        while (chunk.size() < n) chunk += pattern;
        chunk.resize(n);
        total += n;
        c.chunks.push_back(chunk);
    }
    Outcome one = run(c, by_characters);
    Outcome two = run(c, tee::copy_loop);
    if (one.status != two.status) differ("status", std::to_string(two.status));
    if (c.shared) {
        if (one.display != two.display) differ("both copies on one socket", "other sends");
        return 0;
    }
    compare("display", c.display_to, c.display, one.display, two.display);
    compare("second copy", c.second_to, c.second, one.second, two.second);
    return 0;
}
