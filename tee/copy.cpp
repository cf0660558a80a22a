#include "copy.h"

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

// The copy loop moves runs of the characters that the input holds ready.
// While the second copy takes characters, each run ends where it must send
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
        if (writing_) {
            move_to_both(*writing_, run);
        } else {
            move_to_display(run);
        }
        return true;
    }

    // As much of the run as `second` takes without sending, to both copies;
    // then the character that makes it send, if any.
    void move_to_both(textio::Stream& second, std::string_view run) {
        std::string_view stored;
        std::size_t kept = textio::fill_without_sending(second, run.data(), run.size(), &stored);
        bool sends = kept < run.size();
        std::size_t n = sends ? kept + 1 : kept;
        // The display takes the second copy's bytes as they stand: the text
        // is translated once for both.
        if (display_) {
            textio::write_stored(*display_, stored);
            if (sends) textio::write(*display_, run.data() + kept, 1);
        }
        report_.shown(run[n - 1]);
        if (sends) send_second(second, run[kept]);
        textio::take(input_, n);
    }

    // The run to the display alone, the second copy having failed or been
    // refused; up to the next line end while a failure waits to be told
    // there.
    void move_to_display(std::string_view run) {
        if (report_.waiting()) {
            std::size_t end = run.find('\n');
            if (end != std::string_view::npos) run = run.substr(0, end + 1);
        }
        if (display_) textio::write(*display_, run.data(), run.size());
        report_.shown(run.back());
        textio::take(input_, run.size());
    }

    // Writes the character that makes the second copy send.
    void send_second(textio::Stream& second, char c) {
        if (int code = textio::write(second, &c, 1)) {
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

}  // namespace

Status copy_loop(textio::Stream& input, textio::Stream* display, Second second) {
    return CopyLoop(input, display, second).to_end();
}

}  // namespace tee
