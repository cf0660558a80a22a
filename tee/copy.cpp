#include "copy.h"

#include <cerrno>
#include <cstring>
#include <string_view>

namespace tee {

namespace {

using textio::print;

// What the display is told about the copies. A failure of the second copy is
// told once, where the display copy stands at the start of a line, so that
// no line is split; a reader that has gone away (a broken pipe) loses
// nothing anybody wanted and is not told.
class Report {
  public:
    Report(textio::Stream* display, const char* second_name)
        : display_(display), second_name_(second_name) {}

    Status status() const { return status_; }

    // Whether a failure waits for the display copy to end its line.
    bool waiting() const { return untold_ != 0; }

    // The display copy now stands after `last`.
    void shown(char last) {
        line_start_ = last == '\n';
        if (untold_ && line_start_) tell();
    }

    // The second copy's state: 0 while it is well, else the errno of its
    // failure. Only the first failure counts.
    void second(int code) {
        if (code == 0 || second_failed_) return;
        second_failed_ = true;
        if (code == EPIPE) return;
        status_ = kLost;
        untold_ = code;
        if (line_start_) tell();
    }

    // At the end: what is still untold, on a line of its own, then the
    // display written out.
    void finish(int read_error) {
        if ((untold_ || read_error) && !line_start_) say("\n");
        if (untold_) tell();
        if (read_error) {
            status_ = kLost;
            if (display_) {
                print(*display_, "error(tee): Cannot read standard input: %s.\n\n",
                      textio::describe(read_error));
            }
        }
        int code = display_ ? textio::flush(*display_) : 0;
        if (code != 0 && code != EPIPE) status_ = kLost;
    }

  private:
    void say(const char* text) {
        if (display_) print(*display_, "%s", text);
    }

    void tell() {
        if (display_) {
            print(*display_, "error(tee): Cannot write to %s: %s.\n\n", second_name_,
                  textio::describe(untold_));
        }
        untold_ = 0;
    }

    textio::Stream* const display_;
    const char* const second_name_;
    Status status_ = kCopied;
    bool line_start_ = true;
    bool second_failed_ = false;
    int untold_ = 0;  // the errno of a failure still to be told
};

// The copy moves runs of the characters that the input holds ready. Each run
// ends where the second copy must send its buffer, with the character that
// makes it send, so every send of either copy falls where copying one
// character at a time, display first, would put it.
class Copy {
  public:
    Copy(textio::Stream& input, textio::Stream* display, Second second)
        : input_(input),
          display_(display),
          second_(second),
          writing_(second.stream),
          report_(display, second.name) {}

    Status run() {
        while (move_run()) {
        }
        if (second_.stream) report_.second(finish_second());
        report_.finish(textio::error_code(input_));
        return report_.status();
    }

  private:
    // Moves the next run; false at the end of the input, or at a read error.
    bool move_run() {
        std::string_view run = textio::ready(input_);
        if (run.empty()) return false;
        std::size_t n = run.size();
        std::size_t kept = n;
        if (writing_) {
            std::string_view stored;
            kept = textio::fill_without_sending(*writing_, run.data(), n, &stored);
            if (kept < n) n = kept + 1;
            // The display takes the second copy's bytes as they stand: the
            // text is translated once for both.
            if (display_) {
                textio::write_stored(*display_, stored);
                if (kept < n) textio::write(*display_, run.data() + kept, 1);
            }
        } else {
            if (report_.waiting()) {
                // Up to the next line end, where the failure is told.
                if (auto* end = std::memchr(run.data(), '\n', n)) {
                    n = static_cast<const char*>(end) - run.data() + 1;
                }
            }
            if (display_) textio::write(*display_, run.data(), n);
        }
        report_.shown(run[n - 1]);
        if (kept < n) send_second(run.data() + kept);
        textio::take(input_, n);
        return true;
    }

    // Writes the character that makes the second copy send.
    void send_second(const char* c) {
        if (int code = textio::write(*writing_, c, 1)) {
            report_.second(code);
            writing_ = nullptr;  // every later write would be dropped anyway
        }
    }

    int finish_second() {
        return second_.is_file ? textio::close(second_.stream) : textio::flush(*second_.stream);
    }

    textio::Stream& input_;
    textio::Stream* const display_;
    const Second second_;
    textio::Stream* writing_;  // the second copy while it has not failed
    Report report_;
};

// A standard stream on the very file or pipe that standard input reads would
// feed the input its own copy without end: it is refused before anything is
// read, as such a named file is.
bool refused(textio::Stream& s, const char* name) {
    if (!textio::writes_into_input(s)) return false;
    print(textio::err, "error(tee): Cannot write to %s: %s.\n\n", name,
          textio::describe(textio::Refusal{textio::Refusal::kSameAsInput}));
    return true;
}

}  // namespace

Status copy(textio::Stream& input, textio::Stream* display, Second second) {
    return Copy(input, display, second).run();
}

Status run(const char* name, bool append) {
    Status status = kCopied;
    Second second{&textio::out, "standard output", false};
    if (name) {
        textio::Refusal why;
        second = {textio::open(name, append ? "a" : "w", why), name, true};
        if (!second.stream) {
            print(textio::err, "error(tee): Cannot open output file %s: %s.\n\n", name,
                  textio::describe(why));
            status = kLost;
        }
    } else if (refused(textio::out, second.name)) {
        second.stream = nullptr;
        status = kLost;
    }
    textio::Stream* display = &textio::err;
    if (refused(textio::err, "the display")) {
        display = nullptr;
        status = kLost;
    }
    // From here on an interrupt ends the input: what was read is written out
    // to both copies before the run ends by the signal, so the file holds
    // everything the display showed.
    textio::end_input_on_interrupt();
    return copy(textio::in, display, second) == kLost ? kLost : status;
}

}  // namespace tee
