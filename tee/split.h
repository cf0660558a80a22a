// tee's main job: standard input split into the display copy and a second
// copy, to a file or to standard output.
#pragma once

#include "status.h"

namespace tee {

// Copies standard input to the display and to the file `name` (appended to
// or not), or to standard output when `name` is null. Refuses whatever would
// write into the input itself, before anything is read. Once the file is
// open, an interrupt (SIGINT, SIGTERM, SIGHUP) ends the input: everything
// read is sent to both copies, then the run ends by the signal.
Status split(const char* name, bool append);

}  // namespace tee
