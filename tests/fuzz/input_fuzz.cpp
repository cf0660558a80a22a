// Input translation: arbitrary bytes, delivered in arbitrary read sizes, read
// back with characters and runs mixed, against a plain reference.
#include <fuzzer/FuzzedDataProvider.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "internal.h"

namespace {

constexpr char kCtrlZ = 0x1A;

// What a reader must get: from a pipe or device the text ends at the first
// Ctrl-Z; from a disk file only a final Ctrl-Z ends it. Then CR LF is LF.
std::string reference(std::string bytes, bool disk) {
    if (disk) {
        if (!bytes.empty() && bytes.back() == kCtrlZ) bytes.pop_back();
    } else {
        bytes = bytes.substr(0, bytes.find(kCtrlZ));
    }
    std::string text;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') continue;
        text += bytes[i];
    }
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider provider(data, size);
    const bool disk = provider.ConsumeBool();
    const unsigned take_seed = provider.ConsumeIntegral<std::uint8_t>();
    // Each write to a sequenced-packet socket is one read on the other end.
    // A read asks for a buffer's worth less the byte held back, so no chunk
    // may be longer.
    std::vector<std::string> chunks;
    std::string all;
    while (provider.remaining_bytes() > 0 && all.size() < 32768) {
        std::size_t n = provider.ConsumeIntegralInRange<std::size_t>(1, textio::kBufferSize - 1);
        chunks.push_back(provider.ConsumeBytesAsString(n));
        all += chunks.back();
    }
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds) != 0) std::abort();
    int space = 1 << 20;
    ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &space, sizeof space);
    for (const std::string& c : chunks) {
        if (c.empty()) continue;  // an empty message would read as the end
        if (::write(fds[0], c.data(), c.size()) != static_cast<ssize_t>(c.size())) std::abort();
    }
    ::close(fds[0]);

    textio::Stream& in = *textio::internal::attach(fds[1], {.input = true, .disk = disk});
    std::string got;
    unsigned take = take_seed;
    for (;;) {
        if (take % 3 == 0) {
            int c = textio::get(in);
            if (textio::eof(in) || textio::error(in)) break;
            got += static_cast<char>(c);
        } else {
            std::string_view run = textio::ready(in);
            if (run.empty()) break;
            std::size_t n = std::min<std::size_t>(run.size(), take % 700 + 1);
            got.append(run.data(), n);
            textio::take(in, n);
        }
        take = take * 1103515245u + 12345u;
    }
    ::close(fds[1]);
    bool failed = textio::error(in);
    textio::internal::detach(&in);
    if (failed || got != reference(all, disk)) {
        std::fprintf(stderr, "input_fuzz: %s input of %zu bytes in %zu reads read wrongly\n",
                     disk ? "disk" : "pipe", all.size(), chunks.size());
        std::abort();
    }
    return 0;
}
