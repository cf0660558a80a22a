// greeta: writes the greeting.
#include <quillmarsh/textio.h>

#include <cerrno>

int main() {
    // A reader that has gone is no failure; a size limit is one to report.
    textio::ignore_write_signals();
    textio::print(textio::out, "Hello Quillmarsh\n");
    int code = textio::flush(textio::out);
    if (code != 0 && code != EPIPE) {
        textio::print(textio::err, "error(greeta): Cannot write to standard output: %s.\n\n",
                      textio::describe(code));
        return 1;
    }
    return 0;
}
