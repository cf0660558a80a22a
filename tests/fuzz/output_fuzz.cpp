// Output: a mix of runs, fills, lines, characters and flushes against the
// same text written one character at a time, comparing every byte sent and
// where each send falls.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "sends.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider provider(data, size);
    sends::Setup setup;
    bool line_buffered = provider.ConsumeBool();
    setup.sending = sends::sending_of(line_buffered, provider.ConsumeIntegralInRange(0, 2));
    setup.size = provider.ConsumeBool() ? textio::kBufferSize : 65536;
    std::vector<sends::Step> steps;
    while (provider.remaining_bytes() > 0 && steps.size() < 64) {
        auto kind = static_cast<sends::Step::Kind>(provider.ConsumeIntegralInRange(0, 5));
        std::size_t length = provider.ConsumeIntegralInRange<std::size_t>(0, 9000);
        // A few distinct bytes make long lines and line ends at every edge;
        // 0xFF is the recorder's own.
        std::string text;
        for (unsigned char c : provider.ConsumeBytes<unsigned char>(length)) {
            text += "ab\r\n\n\x1a c"[c % 8];
        }
        // Short inputs still reach the buffer's edges by repeating.
        if (!text.empty() && provider.ConsumeBool()) {
            while (text.size() < 4100) text += text;
        }
        steps.push_back({kind, text});
    }
    std::string difference = sends::compare(steps, setup);
    if (!difference.empty()) {
        std::fprintf(stderr, "output_fuzz: %s\n", difference.c_str());
        std::abort();
    }
    return 0;
}
