// Formatted output: the text made as printf makes it, then written.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "internal.h"

namespace textio {

using namespace internal;

int print(Stream& s, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int code = vprint(s, format, args);
    va_end(args);
    return code;
}

int vprint(Stream& s, const char* format, va_list args) {
    char small[1024];
    va_list again;
    va_copy(again, args);
    errno = 0;
    int n = std::vsnprintf(small, sizeof small, format, args);
    // A text that cannot be made is lost as surely as by a failed write. The
    // C library says why in errno; should it not, the format was at fault.
    int why = errno != 0 ? errno : EINVAL;
    char* text = small;
    if (n >= static_cast<int>(sizeof small)) {
        text = static_cast<char*>(std::malloc(static_cast<std::size_t>(n) + 1));
        if (text) std::vsnprintf(text, static_cast<std::size_t>(n) + 1, format, again);
    }
    va_end(again);
    if (n < 0 || !text) {
        fail(s, n < 0 ? why : ENOMEM);
        return state(s).failure;
    }
    int code = write(s, text, static_cast<std::size_t>(n));
    if (text != small) std::free(text);
    return code;
}

}  // namespace textio
