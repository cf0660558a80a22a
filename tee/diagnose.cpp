/*
 * Writes tee's diagnostics to the given stream: a fixed prefix, then the caller's formatted text,
 * then an empty line.
 */
#include "diagnose.h"

#include <cstdarg>

namespace tee {

void diagnose(textio::Stream& display, const char* format, ...) {
    textio::print(display, "error(tee): ");
    va_list args;
    va_start(args, format);
    textio::vprint(display, format, args);
    va_end(args);
    textio::print(display, "\n\n");
}

}  // namespace tee
