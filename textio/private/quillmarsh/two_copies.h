// For a program that writes every character it reads to two streams, one
// after the other, as tee does. Not part of the installed layer.
#pragma once

#include <quillmarsh/textio.h>

#include <string_view>

namespace textio {

// Writes the first characters of `text` to `first`, then to `second`, as the
// loop `put(first, c); put(second, c);` would, one character at a time:
// every send of either stream falls where that loop puts it. Stops after the
// character that makes `second` send, or at the end of the text; returns how
// many characters it wrote. Meant for a `second` that has not failed: once it
// has, write to `first` alone.
std::size_t copy_to_both(Stream& first, Stream& second, std::string_view text);

}  // namespace textio
