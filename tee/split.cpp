#include "split.h"

#include <quillmarsh/textio.h>

#include "copy.h"
#include "diagnose.h"

namespace tee {

namespace {

// A standard stream on the very file or pipe that standard input reads would
// feed the input its own copy without end: it is refused before anything is
// read, as such a named file is, and the display is told. Returns whether it
// was refused.
bool refuse_if_into_input(textio::Stream& s, const char* name) {
    if (!textio::writes_into_input(s)) return false;
    diagnose(textio::err, "Cannot write to %s: %s.", name,
             textio::describe(textio::Refusal{textio::Refusal::kSameAsInput}));
    return true;
}

// The second copy: the file `name`, or standard output when `name` is null;
// its stream null when refused, which `status` then says.
Second second_copy(const char* name, bool append, Status& status) {
    Second second{&textio::out, "standard output", false};
    if (name) {
        textio::Refusal why;
        second = {textio::open(name, append ? "a" : "w", why), name, true};
        if (!second.stream) {
            diagnose(textio::err, "Cannot open output file %s: %s.", name, textio::describe(why));
            status = kLost;
        }
    } else if (refuse_if_into_input(textio::out, second.name)) {
        second.stream = nullptr;
        status = kLost;
    }
    return second;
}

}  // namespace

Status split(const char* name, bool append) {
    Status status = kCopied;
    // The second copy is judged first, then the display: each refusal is
    // told on the display as it is found, so where both write into the
    // input (tee <F >>F 2>>F), standard output's message comes first, and
    // both reach the display before it is dropped.
    Second second = second_copy(name, append, status);
    textio::Stream* display = &textio::err;
    if (refuse_if_into_input(textio::err, "the display")) {
        display = nullptr;
        status = kLost;
    }
    // From here on an interrupt ends the input: what was read is sent
    // to both copies before the run ends by the signal, so the file holds
    // everything the display showed. Not before: an open that waits (for a
    // FIFO's reader) is ended by an interrupt at once.
    textio::end_input_on_interrupt();
    return copy_loop(textio::in, display, second) == kLost ? kLost : status;
}

}  // namespace tee
