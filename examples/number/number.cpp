// number: writes its standard input with each line numbered, through the
// quillmarsh text streams (CR LF line ends, Ctrl-Z as end of text).
#include <quillmarsh/textio.h>

#include <cstring>
#include <string_view>

int main() {
    long line = 0;
    bool line_start = true;
    for (std::string_view run; !(run = textio::ready(textio::in)).empty();) {
        // Up to and including the next line end, so each number goes in front
        // of its line.
        std::size_t n = run.size();
        if (auto* end = std::memchr(run.data(), '\n', n)) {
            n = static_cast<const char*>(end) - run.data() + 1;
        }
        if (line_start) textio::print(textio::out, "%6ld  ", ++line);
        textio::write(textio::out, run.data(), n);
        textio::take(textio::in, n);
        line_start = run[n - 1] == '\n';
    }
    bool read_well = !textio::error(textio::in);
    return textio::flush(textio::out) == 0 && read_well ? 0 : 1;
}
