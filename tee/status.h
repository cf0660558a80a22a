// The statuses tee ends with.
#pragma once

namespace tee {

enum Status : int {
    kCopied = 0,             // the input was copied to its end
    kHelped = 1,             // help was asked for and written
    kNoArguments = -1,       // the argument vector was empty
    kTooManyArguments = -2,  // more than two arguments
    kNotAppend = -3,         // the second argument is not the append option
    kOptionFirst = -4,       // the first argument is an option, but no help request
    kLost = -5,              // a copy lost data
};

}  // namespace tee
