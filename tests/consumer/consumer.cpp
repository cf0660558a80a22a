// Habits from C's streams, on the installed layer: taking more than is
// ready, and closing standard output before the end. Prints what each gave;
// tools/check-install compares it.
#include <quillmarsh/textio.h>

#include <cerrno>
#include <string_view>

int main() {
    std::string_view run = textio::ready(textio::in);
    textio::take(textio::in, run.size() + 100000);
    long more = 0;
    while (textio::get(textio::in) != textio::kEof && more < 1000) ++more;
    textio::print(textio::out, "ready %zu, then %ld more\n", run.size(), more);
    int closed = textio::close(textio::out);
    int after = textio::print(textio::out, "after\n");
    textio::print(textio::err, "closed %d, after it %s\n", closed,
                  after == EBADF ? "EBADF" : "something else");
    return 0;
}
