// tee's copy loop: every character of the input to the display copy, then
// to the second copy, and what the display is told of the copies' failures.
#pragma once

#include <quillmarsh/textio.h>

#include "status.h"

namespace tee {

// The second copy, and how the messages name it.
struct Second {
    textio::Stream* stream;  // null when refused before the copy loop
    const char* name;        // the file name as given, or "standard output"
    bool is_file;            // closed at the end; standard output is flushed
};

// Copies `input` to its end: each character to the display (unless it is
// null, refused before the copy loop), then to the second copy, with every
// send where copying a character at a time would put it. A failure of the
// second copy or of the input is told on the display. Returns kCopied, or
// kLost when a copy lost data.
Status copy_loop(textio::Stream& input, textio::Stream* display, Second second);

}  // namespace tee
