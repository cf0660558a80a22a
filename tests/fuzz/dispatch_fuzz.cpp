// tee's command line: argument vectors from the fuzz input, each argument in
// an allocation exactly as long as it is (so that the address sanitizer sees
// a character read past its end), judged against the rules written out
// plainly. The input is the arguments separated by NUL bytes: "tee\0" is
// the program name and one empty argument.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "dispatch.h"
#include "internal.h"

namespace {

struct Asked {
    bool copy;
    int status;
    bool append;
    bool operator==(const Asked&) const = default;
};

Asked reference(const std::vector<std::string>& args) {
    std::size_t argc = args.size();
    if (argc < 1) return {false, tee::kNoArguments, false};
    if (argc > 3) return {false, tee::kTooManyArguments, false};
    if (argc > 1) {
        const std::string& first = args[1];
        if (first.substr(0, 1) == "?") return {false, tee::kHelped, false};
        if (first.substr(0, 1) == "-") {
            std::string second = first.substr(1, 1);
            bool help = second == "H" || second == "h" || second == "?";
            return {false, help ? tee::kHelped : tee::kOptionFirst, false};
        }
    }
    if (argc == 3 && args[2].substr(0, 2) != "-a") return {false, tee::kNotAppend, false};
    return {true, tee::kCopied, argc == 3};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // What the display is told is not judged here, and would drown the
    // fuzzer's own output: the display drops it.
    static const bool quiet = (textio::internal::fail(textio::err, EPIPE), true);
    static_cast<void>(quiet);
    std::vector<std::string> args;
    if (size > 0) {
        std::string all(reinterpret_cast<const char*>(data), size);
        for (std::size_t at = 0;;) {
            std::size_t end = all.find('\0', at);
            args.push_back(all.substr(at, end == std::string::npos ? end : end - at));
            if (end == std::string::npos) break;
            at = end + 1;
        }
    }
    std::vector<std::unique_ptr<char[]>> held;
    std::vector<char*> argv;
    for (const std::string& a : args) {
        held.push_back(std::make_unique<char[]>(a.size() + 1));
        std::memcpy(held.back().get(), a.c_str(), a.size() + 1);
        argv.push_back(held.back().get());
    }
    argv.push_back(nullptr);
    tee::Request r = tee::dispatch(static_cast<int>(args.size()), argv.data());
    Asked got{r.copy, r.status, r.copy && r.append};
    if (got != reference(args)) {
        std::fprintf(stderr, "dispatch_fuzz: %zu arguments judged wrongly\n", args.size());
        std::abort();
    }
    if (r.copy && args.size() > 1 && r.name != argv[1]) std::abort();
    return 0;
}
