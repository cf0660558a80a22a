// Names: the trim and the length check against a plain reference.
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "internal.h"

namespace {

// The six C-locale white-space characters; the reference trims exactly these from both ends.
bool blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Returns EINVAL for a name empty after the trim or starting with a comma, ENAMETOOLONG for a
// trimmed name of 260 bytes or more or an absolute form that reaches 260, and 0 otherwise.
int reference(const std::string& raw) {
    std::size_t first = 0, last = raw.size();
    while (first < last && blank(raw[first])) ++first;
    while (last > first && blank(raw[last - 1])) --last;
    std::string name = raw.substr(first, last - first);
    if (name.empty() || name[0] == ',') return EINVAL;
    if (name.size() >= 260) return ENAMETOOLONG;
    std::string full = name;
    // A relative name is measured under the working directory, so the same name may pass here and
    // fail in a deeper directory.
    if (name[0] != '/') {
        char cwd[PATH_MAX];
        if (!::getcwd(cwd, sizeof cwd)) std::abort();
        full = std::string(cwd) + "/" + name;
    }
    std::vector<std::string> parts;
    std::string part;
    for (std::size_t i = 0; i <= full.size(); ++i) {
        if (i < full.size() && full[i] != '/') {
            part += full[i];
            continue;
        }
        // A ".." at the root stays at the root, as there is no part left to pop.
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        part.clear();
    }
    // Each part counts itself and its leading slash, and the root alone counts 1: "/ab/c" gives 3
    // + 2 = 5.
    std::size_t length = parts.empty() ? 1 : 0;
    for (const std::string& p : parts) length += 1 + p.size();
    return length >= 260 ? ENAMETOOLONG : 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Names are C strings: they end at the first NUL.
    std::string raw(reinterpret_cast<const char*>(data), size);
    raw = raw.substr(0, raw.find('\0'));
    using namespace textio::internal;
    // trim feeds check_name, while reference gets the raw name and trims it itself.
    int got = check_name(trim(raw));
    int want = reference(raw);
    if (got != want) {
        std::fprintf(stderr, "names_fuzz: \"%s\": %d, not %d\n", raw.c_str(), got, want);
        std::abort();
    }
    return 0;
}
