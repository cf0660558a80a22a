// tee: copies standard input to the display (standard error) and to
// standard output or a file.
#include <quillmarsh/textio.h>

#include <cerrno>
#include <cstring>
#include <string_view>

using textio::err;
using textio::print;

static void teehelp() {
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

int main(int argc, char* argv[]) {
    auto echo = [&] {
        for (int i = 0; i < argc; ++i) print(err, "%s ", argv[i]);
        print(err, "\n\n");
    };

    if (argc < 1) {
        print(err, "error(tee): Invalid number of parameters supplied.\n\n");
        echo();
        teehelp();
        return -1;
    }
    if (argc > 3) {
        print(err, "error(tee): You have supplied too many parameters.\n\n");
        echo();
        teehelp();
        return -2;
    }
    if (argc > 1 && argv[1][0] == '-') {
        echo();
        char c = argv[1][1];
        if (c == 'H' || c == 'h' || c == '?') {
            teehelp();
            return 1;
        }
        print(err,
              "error(tee): You must supply an output filename, if you wish to use an option.\n\n");
        teehelp();
        return -4;
    }
    if (argc > 1 && argv[1][0] == '?') {
        echo();
        teehelp();
        return 1;
    }
    if (argc == 3 && !(argv[2][0] == '-' && argv[2][1] == 'a')) {
        echo();
        print(err, "error(tee): Invalid option %s.\n\n", argv[2]);
        teehelp();
        return -3;
    }

    // The copy. Its status turns to -5 on the first failure that loses data;
    // a reader that has gone away loses nothing anybody wanted.
    int status = 0;
    const char* name = argc > 1 ? argv[1] : nullptr;
    textio::Stream* file = nullptr;
    if (name) {
        int reason = 0;
        file = textio::open(name, argc == 3 ? "a" : "w", reason);
        if (!file) {
            print(err, "error(tee): Cannot open output file %s: %s.\n\n", name,
                  textio::describe(reason));
            status = -5;
        }
    }
    textio::Stream* second = name ? file : &textio::out;

    // A failure of the second copy is told on the display once, where the
    // display copy stands at the start of a line, so that it is not split.
    bool line_start = true;
    bool second_failed = false;
    int untold = 0;
    auto tell = [&] {
        print(err, "error(tee): Cannot write to %s: %s.\n\n", name ? name : "standard output",
              textio::describe(untold));
        untold = 0;
    };
    auto judge_second = [&](int code) {
        if (code == 0 || second_failed) return;
        second_failed = true;
        if (code == EPIPE) return;
        status = -5;
        untold = code;
        if (line_start) tell();
    };

    // The copy moves runs of the characters that standard input holds ready.
    // Each run ends where the second copy must send its buffer, with the
    // character that makes it send, so every send of either copy falls where
    // copying one character at a time, display first, would put it.
    for (;;) {
        std::string_view run = textio::ready(textio::in);
        if (run.empty()) break;  // the end of the input, or a read error
        std::size_t n = run.size();
        std::size_t kept = n;
        if (second) {
            kept = textio::fill(*second, run.data(), n);
            if (kept < n) n = kept + 1;
        } else if (untold) {
            if (auto* end = std::memchr(run.data(), '\n', n)) {
                n = static_cast<const char*>(end) - run.data() + 1;
            }
        }
        textio::write(err, run.data(), n);
        line_start = run[n - 1] == '\n';
        if (untold && line_start) tell();
        if (kept < n && !textio::write(*second, run.data() + kept, 1)) {
            judge_second(textio::error_code(*second));
            second = nullptr;  // every later write would be dropped anyway
        }
        textio::take(textio::in, n);
    }
    int read_error = textio::error_code(textio::in);

    if (file) {
        judge_second(textio::close(file));
    } else if (!name) {
        judge_second(textio::flush(textio::out));
    }
    if ((untold || read_error) && !line_start) print(err, "\n");
    if (untold) tell();
    if (read_error) {
        print(err, "error(tee): Cannot read standard input: %s.\n\n", textio::describe(read_error));
        status = -5;
    }
    int display = textio::flush(err);
    if (display != 0 && display != EPIPE) status = -5;
    return status;
}
