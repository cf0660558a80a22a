// tee's command line. Arguments are judged by their first one or two
// characters, in this order: the count, a help request or other option in
// first place, the append option in second place.
#include "dispatch.h"

#include <quillmarsh/textio.h>

#include "diagnose.h"

namespace tee {

using textio::err;
using textio::print;

void teehelp() {
    print(err, "Split stdin into two streams.  Direct one of the streams to the              \n");
    print(err, "display and the other to stdout or a user specified file.                    \n");
    print(err, "Note that since input is from stdin, you must 'pipe' (|) input to tee.     \n\n");
    print(err, "Usage:                                                                       \n");
    print(err, "   TEE [filename [-a]] [-H | -h | -? | ?]                                    \n");
    print(err, "      filename         = Output filename (optional).  The name of the file   \n");
    print(err, "                         to which stdin is directed.                         \n");
    print(err, "      -a               = Append to output file rather than overwrite.  Not   \n");
    print(err, "                         valid when piping TEE output.                       \n");
    print(err, "      -H | -h | -? | ? = Supply help information.                          \n\n");
    print(err, "Examples:                                                                    \n");
    print(err, "      dir | tee dir.lst            ; Send directory to screen and dir.lst.   \n");
    print(err, "      dir | tee old.lst -a         ; Send directory to screen and append to  \n");
    print(err, "                                     an existing file.                       \n");
    print(err, "      dir | tee | sort             ; Send directory to screen and sort routine.\n");
}

namespace {

// The command line as given, each entry as data.
void echo(int argc, char* argv[]) {
    for (int i = 0; i < argc; ++i) print(err, "%s ", argv[i]);
    print(err, "\n\n");
}

Request stop(Status status) {
    teehelp();
    return {false, status, nullptr, false};
}

// The second character is looked at only behind a first one: an empty
// argument has none.
bool is_help(const char* argument) {
    if (argument[0] == '?') return true;
    if (argument[0] != '-') return false;
    char c = argument[1];
    return c == 'H' || c == 'h' || c == '?';
}

}  // namespace

Request dispatch(int argc, char* argv[]) {
    if (argc < 1) {
        diagnose(err, "Invalid number of parameters supplied.");
        echo(argc, argv);
        return stop(kNoArguments);
    }
    if (argc > 3) {
        diagnose(err, "You have supplied too many parameters.");
        echo(argc, argv);
        return stop(kTooManyArguments);
    }
    if (argc > 1 && is_help(argv[1])) {
        echo(argc, argv);
        return stop(kHelped);
    }
    if (argc > 1 && argv[1][0] == '-') {
        echo(argc, argv);
        diagnose(err, "You must supply an output filename, if you wish to use an option.");
        return stop(kOptionFirst);
    }
    if (argc == 3 && !(argv[2][0] == '-' && argv[2][1] == 'a')) {
        echo(argc, argv);
        diagnose(err, "Invalid option %s.", argv[2]);
        return stop(kNotAppend);
    }
    return {true, kCopied, argc > 1 ? argv[1] : nullptr, argc == 3};
}

}  // namespace tee
