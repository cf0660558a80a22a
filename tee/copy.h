// tee's copy: every character of the input to the display, then to the
// second copy, and what the display is told of the copies' failures.
#pragma once

#include <quillmarsh/textio.h>

#include "dispatch.h"

namespace tee {

// The second copy, and how the messages name it.
struct Second {
    textio::Stream* stream;  // null when refused before the copy
    const char* name;        // the file name as given, or "standard output"
    bool is_file;            // closed at the end; standard output is flushed
};

// Copies `input` to its end: each character to the display (unless it is
// null, refused before the copy), then to the second copy, with every send
// where copying a character at a time would put it. A failure of the second
// copy or of the input is told on the display. Returns kCopied, or kLost
// when a copy lost data.
Status copy(textio::Stream& input, textio::Stream* display, Second second);

// The copy from standard input to the display and to the file `name`
// (appended to or not), or to standard output when `name` is null: refuses
// whatever would write into the input itself, before anything is read. An
// interrupt (SIGINT, SIGTERM, SIGHUP) ends the input: everything read is
// written out, then the run ends by the signal.
Status run(const char* name, bool append);

}  // namespace tee
