// tee's copy one character at a time through get() and put(), display first:
// the program whose every outcome tee must be able to give. Timed against
// the copier, it shows what the layer's inline character functions cost.
#include <quillmarsh/textio.h>

int main() {
    for (;;) {
        int c = textio::get(textio::in);
        if (textio::eof(textio::in) || textio::error(textio::in)) break;
        textio::put(textio::err, c);
        textio::put(textio::out, c);
    }
    return textio::flush(textio::out) == 0 && textio::flush(textio::err) == 0 ? 0 : 1;
}
