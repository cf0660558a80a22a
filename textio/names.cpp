// The rules for the names of output files: white space around them is cut
// off, and an empty name, a name that starts with a comma, and a name or full
// path of kPathLimit characters or more are refused.
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "internal.h"

namespace textio::internal {

namespace {

bool is_blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Length of an absolute path once "." and ".." and repeated slashes are
// resolved in the text alone. Read from the end, a ".." cancels the next
// name still to come.
std::size_t normalised_length(std::string_view path) {
    std::size_t length = 0;
    std::size_t cancelled = 0;
    while (!path.empty()) {
        std::size_t slash = path.rfind('/');
        std::size_t start = slash == std::string_view::npos ? 0 : slash + 1;
        std::string_view part(path.data() + start, path.size() - start);
        path.remove_suffix(path.size() - (start == 0 ? 0 : slash));
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            ++cancelled;
        } else if (cancelled > 0) {
            --cancelled;
        } else {
            length += 1 + part.size();
        }
    }
    return length == 0 ? 1 : length;
}

}  // namespace

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    return s;
}

int check_name(std::string_view name) {
    if (name.empty() || name.front() == ',') return EINVAL;
    if (name.size() >= kPathLimit) return ENAMETOOLONG;
    char full[PATH_MAX + kPathLimit + 1];
    std::size_t at = 0;
    if (name.front() != '/') {
        // A folder deeper than PATH_MAX has no full path to be had.
        if (!::getcwd(full, PATH_MAX)) return errno == ERANGE ? ENAMETOOLONG : errno;
        at = std::strlen(full);
        full[at++] = '/';
    }
    // Fits: the name is shorter than kPathLimit, the folder than PATH_MAX.
    if (name.size() >= sizeof full - at) return ENAMETOOLONG;
    std::memcpy(full + at, name.data(), name.size());
    return normalised_length({full, at + name.size()}) >= kPathLimit ? ENAMETOOLONG : 0;
}

}  // namespace textio::internal
