// greeta: writes the greeting.
#include <cerrno>
#include <cstring>

#include "textio.h"

int main() {
    textio::print(textio::out, "Hello Quillmarsh\n");
    int code = textio::flush(textio::out);
    if (code != 0 && code != EPIPE) {
        textio::print(textio::err, "error(greeta): Cannot write to standard output: %s.\n\n",
                      std::strerror(code));
        return 1;
    }
    return 0;
}
