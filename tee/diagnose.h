// What tee tells the user when something is wrong.
#pragma once

#include <quillmarsh/textio.h>

namespace tee {

// Writes a diagnostic to `display`: "error(tee): ", the text that `format`
// makes, and an empty line.
void diagnose(textio::Stream& display, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

}  // namespace tee
