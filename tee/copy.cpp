#include "copy.h"

#include <quillmarsh/two_copies.h>

#include <cerrno>
#include <string_view>

#include "diagnose.h"

namespace tee {

namespace {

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

    // The second copy has failed with `code` (0: it has not). Only the
    // first failure counts.
    void second_failed(int code) {
        if (code == 0 || second_failed_) return;
        second_failed_ = true;
        if (code == EPIPE) return;
        status_ = kLost;
        untold_ = code;
        if (line_start_) tell();
    }

    // At the end: what is still untold, on a line of its own, then the
    // display sent.
    void at_end(int read_error) {
        if ((untold_ || read_error) && !line_start_) say("\n");
        if (untold_) tell();
        if (read_error) {
            status_ = kLost;
            if (display_) {
                diagnose(*display_, "Cannot read standard input: %s.",
                         textio::describe(read_error));
            }
        }
        int code = display_ ? textio::flush(*display_) : 0;
        if (code != 0 && code != EPIPE) status_ = kLost;
    }

  private:
    void say(const char* text) {
        if (display_) textio::print(*display_, "%s", text);
    }

    void tell() {
        if (display_) {
            diagnose(*display_, "Cannot write to %s: %s.", second_name_, textio::describe(untold_));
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

// The copy loop moves spans of the characters that the input holds ready.
// While the second copy stores characters, each span ends where it must send
// its buffer, with the character that makes it send, so every send of
// either copy falls where copying one character at a time, display first,
// would put it.
class CopyLoop {
  public:
    CopyLoop(textio::Stream& input, textio::Stream* display, Second second)
        : input_(input),
          display_(display),
          second_(second),
          writing_(second.stream),
          report_(display, second.name) {}

    Status to_end() {
        while (move_span()) {
        }
        if (second_.stream) report_.second_failed(end_second());
        report_.at_end(textio::error_code(input_));
        return report_.status();
    }

  private:
    // Moves the next span; false at the end of the input, or at a read error.
    bool move_span() {
        std::string_view span = textio::ready(input_);
        if (span.empty()) return false;
        if (writing_) {
            move_to_both(*writing_, span);
        } else {
            move_to_display(span);
        }
        return true;
    }

    // The span to both copies, up to the character that makes the second
    // send; to the second alone where the display was refused, which sends
    // as it would anyway.
    void move_to_both(textio::Stream& second, std::string_view span) {
        std::size_t n = span.size();
        if (display_) {
            n = textio::copy_to_both(*display_, second, span);
            report_.shown(span[n - 1]);
        } else {
            textio::write(second, span.data(), span.size());
        }
        if (int code = textio::error_code(second)) {
            report_.second_failed(code);
            writing_ = nullptr;  // every later write would be dropped anyway
        }
        textio::take(input_, n);
    }

    // The span to the display alone, the second copy having failed or been
    // refused; up to the next line end while a failure waits to be told
    // there.
    void move_to_display(std::string_view span) {
        if (report_.waiting()) {
            std::size_t end = span.find('\n');
            if (end != std::string_view::npos) span = span.substr(0, end + 1);
        }
        if (display_) textio::write(*display_, span.data(), span.size());
        report_.shown(span.back());
        textio::take(input_, span.size());
    }

    int end_second() {
        return second_.is_file ? textio::close(*second_.stream) : textio::flush(*second_.stream);
    }

    textio::Stream& input_;
    textio::Stream* const display_;
    const Second second_;
    textio::Stream* writing_;  // the second copy while it has not failed
    Report report_;
};

}  // namespace

Status copy_loop(textio::Stream& input, textio::Stream* display, Second second) {
    return CopyLoop(input, display, second).to_end();
}

}  // namespace tee
