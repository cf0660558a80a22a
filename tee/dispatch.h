// tee's command line: what it asks for, and the help.
#pragma once

namespace tee {

// The statuses tee ends with.
enum Status : int {
    kCopied = 0,             // the input was copied to its end
    kHelped = 1,             // help was asked for and written
    kNoArguments = -1,       // the argument vector was empty
    kTooManyArguments = -2,  // more than two arguments
    kNotAppend = -3,         // the second argument is not the append option
    kOptionFirst = -4,       // the first argument is an option, but no help request
    kLost = -5,              // a copy lost data
};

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
