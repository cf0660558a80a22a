// tee's command line: what it asks for, and the help.
#pragma once

#include "status.h"

namespace tee {

// What a command line asks for: a copy to the file `name` (appended to or
// not), or to standard output when `name` is null; or, with the help and any
// diagnostic written, an end with `status`.
struct Request {
    bool copy;
    Status status;
    const char* name;
    bool append;
};

Request dispatch(int argc, char* argv[]);

// Writes the help to the display.
void teehelp();

}  // namespace tee
