// Standard input from the foreground terminal: Ctrl-Z typed at the keyboard
// ends the input, and the terminal's settings come back however the run ends.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <quillmarsh/textio.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "harness.h"

using harness::Options;
using harness::run_in_child;

namespace {

class Keyboard : public ::testing::Test {
  protected:
    void SetUp() override {
        before_ = settings();
        ASSERT_EQ(before_.c_cc[VSUSP], '\x1a');
    }

    termios settings() const {
        termios t{};
        EXPECT_EQ(::tcgetattr(slave_, &t), 0);
        return t;
    }

    bool restored() const {
        termios now = settings();
        return now.c_lflag == before_.c_lflag &&
               std::memcmp(now.c_cc, before_.c_cc, sizeof now.c_cc) == 0;
    }

    // The terminal as the child's controlling terminal and standard input,
    // its process group in the foreground.
    Options on_terminal() const { return terminal_.controlling(); }

    // The terminal as a run of ours leaves it while it reads: the suspend
    // key off, and Ctrl-Z an end-of-line key.
    bool borrowed() const {
        termios t;
        return ::tcgetattr(slave_, &t) == 0 && t.c_cc[VSUSP] == _POSIX_VDISABLE &&
               (t.c_cc[VEOL] == '\x1a' || t.c_cc[VEOL2] == '\x1a');
    }

    // In a helper process: waits until the reader has borrowed the terminal,
    // then types `keys` or sends `sig` to the terminal's foreground group.
    // If that never happens the reader is killed, so the test fails, not hangs.
    pid_t when_borrowed(const std::string& keys, int sig = 0) {
        std::fflush(nullptr);
        pid_t pid = ::fork();
        if (pid != 0) return pid;
        if (!harness::eventually([&] { return borrowed(); })) {
            signal_reader(SIGKILL);
            _exit(2);
        }
        bool ok = sig == 0 || signal_reader(sig);
        ok = ::write(master_, keys.data(), keys.size()) == ssize_t(keys.size()) && ok;
        _exit(ok ? 0 : 1);
    }

    // Runs a reader as under a shell and stops it with `stop` once it has
    // borrowed the terminal; while it is stopped the user's settings must be
    // back, and `while_stopped` may change the terminal; continuing in the
    // foreground must borrow it again. So `rounds` times; then types "ab" and
    // Ctrl-Z.
    harness::Result stop_and_continue(int stop, const std::function<void()>& while_stopped,
                                      int rounds = 1) {
        std::fflush(nullptr);
        pid_t checker = ::fork();
        if (checker == 0) {
            // Given back, and stopped: a SIGCONT sent before the stop would
            // be lost, and the reader would then stop for good.
            auto given_back = [&] {
                return !borrowed() && restored() && harness::is_stopped(::tcgetpgrp(master_));
            };
            bool ok = harness::eventually([&] { return borrowed(); });
            for (int round = 0; ok && round < rounds; ++round) {
                ok = signal_reader(stop) && harness::eventually(given_back);
                if (ok) while_stopped();
                ok =
                    ok && signal_reader(SIGCONT) && harness::eventually([&] { return borrowed(); });
            }
            ok = ::write(master_, "ab\x1a", 3) == 3 && ok;
            if (!ok) signal_reader(SIGKILL);
            _exit(ok ? 0 : 1);
        }
        // A stop signal stops only a process group with a parent outside it
        // in the same session, as under a shell: the reader runs in a group
        // of its own, in the foreground, below the session leader.
        auto r = run_in_child(on_terminal(), [] {
            pid_t reader = ::fork();
            if (reader == 0) {
                ::setpgid(0, 0);
                harness::eventually([] { return ::tcgetpgrp(0) == ::getpgrp(); });
                std::exit(harness::read_input_raw());  // through the normal end, which restores
            }
            ::setpgid(reader, reader);
            ::signal(SIGTTOU, SIG_IGN);
            ::tcsetpgrp(0, reader);
            int status = 0;
            while (::waitpid(reader, &status, 0) < 0) {
            }
            return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
        });
        EXPECT_EQ(typist_status(checker), 0);
        return r;
    }

    // With the terminal's settings as they are now the user's: typed "ab",
    // Ctrl-Z and "cd", a reader reads "ab", and the settings come back.
    void expect_ctrl_z_ends_the_input() {
        before_ = settings();
        pid_t typist = when_borrowed(
            "ab\x1a"
            "cd\n");
        auto r = run_in_child(on_terminal(), harness::read_input_raw);
        EXPECT_EQ(typist_status(typist), 0);
        EXPECT_EQ(r.exit_code(), 0);
        EXPECT_EQ(r.out, "ab");
        EXPECT_TRUE(restored());
    }

    // Sends `sig` to the terminal's foreground group, which must be the
    // reader's: never to a group of no terminal, nor to our own.
    bool signal_reader(int sig) const {
        pid_t group = ::tcgetpgrp(master_);
        return group > 0 && group != ::getpgrp() && ::kill(-group, sig) == 0;
    }

    static int typist_status(pid_t pid) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // Two runs read the terminal in one foreground group; the first or the
    // second ends first. The user's settings must be left.
    void two_runs(bool first_ends_first);

    harness::Terminal terminal_{false};
    const int master_ = terminal_.master();
    const int slave_ = terminal_.slave();
    termios before_{};
};

TEST_F(Keyboard, CtrlZEndsTheInputAtOnce) { expect_ctrl_z_ends_the_input(); }

TEST_F(Keyboard, TheTerminalsOwnEndOfFileStillEndsIt) {
    pid_t typist = when_borrowed("cd\n\x04");
    auto r = run_in_child(on_terminal(), harness::read_input_raw);
    EXPECT_EQ(typist_status(typist), 0);
    EXPECT_EQ(r.out, "cd\n");
    EXPECT_TRUE(restored());
}

// Each signal whose default action ends the process, on its own.
class KeyboardSignal : public Keyboard, public ::testing::WithParamInterface<int> {};

TEST_P(KeyboardSignal, EndingTheRunRestoresTheTerminalFirst) {
    int sig = GetParam();
    struct sigaction now;
    if (::sigaction(sig, nullptr, &now) == 0 && now.sa_handler != SIG_DFL) {
        GTEST_SKIP() << "signal " << sig << " is handled by the sanitizer's runtime, not ours";
    }
    if (sig == SIGRTMAX) {
        SKIP_UNDER_EMULATOR(
            "the emulator keeps the last real-time signal for itself, so it "
            "never reaches the program");
    }
    pid_t typist = when_borrowed("", sig);
    auto r = run_in_child(on_terminal(), [] {
        textio::put(textio::out, 'x');  // buffered output is lost, as with any kill
        return harness::read_input_raw();
    });
    EXPECT_EQ(typist_status(typist), 0);
    EXPECT_EQ(r.signal(), sig);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(restored());
}

// A signal that only some architectures have: SIGSTKFLT, or on MIPS SIGEMT.
#ifdef SIGSTKFLT
constexpr int kArchitectureSignal = SIGSTKFLT;
#else
constexpr int kArchitectureSignal = SIGEMT;
#endif

INSTANTIATE_TEST_SUITE_P(Signals, KeyboardSignal,
                         ::testing::Values(SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2,
                                           SIGALRM, SIGABRT, SIGSEGV, SIGPROF, SIGXCPU,
                                           kArchitectureSignal, SIGRTMIN + 1, SIGRTMAX),
                         [](const ::testing::TestParamInfo<int>& info) {
                             if (info.param == SIGRTMIN + 1) return std::string("RTMIN1");
                             if (info.param == SIGRTMAX) return std::string("RTMAX");
                             return std::string(::sigabbrev_np(info.param));
                         });

TEST_F(Keyboard, CtrlZTakesTheSecondEndOfLineKeyWhenTheFirstIsTaken) {
    struct {
        cc_t eol, eol2;
    } cases[] = {{'\x18', _POSIX_VDISABLE}, {'\x18', '\x19'}};
    for (const auto& c : cases) {
        SCOPED_TRACE("second end-of-line key " + std::to_string(int(c.eol2)));
        termios t = settings();
        t.c_cc[VEOL] = c.eol;
        t.c_cc[VEOL2] = c.eol2;
        ASSERT_EQ(::tcsetattr(slave_, TCSANOW, &t), 0);
        ::tcflush(slave_, TCIFLUSH);  // what the last case left unread
        expect_ctrl_z_ends_the_input();
    }
}

// A stop from outside gives the user the terminal's own settings while
// stopped; continuing in the foreground borrows the terminal again.
// Twice in a row: each stop gives back, each continuing borrows again.
TEST_F(Keyboard, AStopGivesTheSettingsBackAndContinuingTakesThemAgain) {
    auto nothing = [] {};
    for (int sig : {SIGTSTP, SIGTTIN, SIGTTOU}) {
        SCOPED_TRACE(::sigabbrev_np(sig));
        auto r = stop_and_continue(sig, nothing, 2);
        EXPECT_EQ(r.exit_code(), 0);
        EXPECT_EQ(r.out, "ab");
        EXPECT_TRUE(restored());
    }
}

// What the terminal holds when a stopped run continues is the user's, to be
// given back at the end, when it differs from the run's own change in any
// setting, control characters and local modes included; when it is that
// change, put back by a shell, the settings from before stay the user's.
TEST_F(Keyboard, SettingsFoundAfterAStopAreTheUsersOnlyWhenTheyAreNotOurs) {
    const termios user = settings();
    termios ours = user;
    ours.c_cc[VSUSP] = _POSIX_VDISABLE;
    ours.c_cc[VEOL] = '\x1a';
    termios new_erase = user;
    new_erase.c_cc[VERASE] = '\x08';
    termios ours_but_echoe = ours;
    ours_but_echoe.c_lflag ^= ECHOE;
    struct {
        const char* what;
        termios while_stopped, at_the_end;
    } cases[] = {
        {"the user changes a control character", new_erase, new_erase},
        {"our change, with a local mode of the user's", ours_but_echoe, ours_but_echoe},
        {"our own change, put back by a shell", ours, user},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        before_ = user;
        auto r =
            stop_and_continue(SIGTSTP, [&] { ::tcsetattr(slave_, TCSANOW, &c.while_stopped); });
        EXPECT_EQ(r.out, "ab");
        before_ = c.at_the_end;
        EXPECT_TRUE(restored());
        ASSERT_EQ(::tcsetattr(slave_, TCSANOW, &user), 0);
    }
}

// A user who turned the suspend key off has not had the terminal borrowed by a
// run of ours: a run borrows it all the same, and Ctrl-Z ends the input.
TEST_F(Keyboard, ASuspendKeyTheUserTurnedOffIsNoSignOfAnotherRun) {
    termios t = settings();
    t.c_cc[VSUSP] = _POSIX_VDISABLE;
    ASSERT_EQ(::tcsetattr(slave_, TCSANOW, &t), 0);
    expect_ctrl_z_ends_the_input();
}

// The user's own end-of-line keys keep their meaning: Ctrl-Z fills a free
// slot, or is one already. Each character is passed on as soon as it is
// read, so a line that the key ends shows before anything more is typed.
TEST_F(Keyboard, TheUsersOwnEndOfLineKeysStillEndALine) {
    const termios user = settings();
    struct {
        const char* what;
        cc_t eol, eol2;
        char key;
    } cases[] = {
        {"the first key the user's", '\x18', _POSIX_VDISABLE, '\x18'},
        {"the second key the user's, the first Ctrl-Z", '\x1a', '@', '@'},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        termios t = user;
        t.c_cc[VEOL] = c.eol;
        t.c_cc[VEOL2] = c.eol2;
        ASSERT_EQ(::tcsetattr(slave_, TCSANOW, &t), 0);
        before_ = settings();
        Options o = on_terminal();
        o.stdout_fd = harness::kCapture;
        harness::Running reader(o, [] {
            for (int c; (c = textio::get(textio::in)), !textio::eof(textio::in);) {
                char ch = static_cast<char>(c);
                if (::write(1, &ch, 1) != 1) std::exit(1);
            }
            std::exit(0);
        });
        ASSERT_TRUE(harness::eventually([&] { return borrowed(); }));
        const std::string line = std::string("ab") + c.key;
        ASSERT_EQ(::write(master_, line.data(), line.size()), ssize_t(line.size()));
        EXPECT_TRUE(reader.await([&] { return reader.out() == line; }, 5))
            << "the line was not handed over: " << reader.out();
        ASSERT_EQ(::write(master_, "cd\x1a", 3), 3);
        auto r = reader.collect();
        EXPECT_EQ(r.exit_code(), 0);
        EXPECT_EQ(r.out, line + "cd");
        EXPECT_TRUE(restored());
        ASSERT_EQ(::tcsetattr(slave_, TCSANOW, &user), 0);
    }
}

// Two runs read one terminal in one foreground group. The second finds it
// borrowed by the first: those are not the user's settings, so it neither borrows
// nor gives back. Whichever ends first, the user's settings are left.
TEST_F(Keyboard, TwoRunsOnOneTerminalLeaveTheUsersSettings) {
    const termios user = before_;
    // With the first end-of-line key the user's, the first run borrows the
    // second: that too is a terminal borrowed.
    for (cc_t eol : {cc_t{_POSIX_VDISABLE}, cc_t{'\x18'}}) {
        for (bool first_ends_first : {true, false}) {
            SCOPED_TRACE("end-of-line key " + std::to_string(int(eol)) +
                         (first_ends_first ? ", the first ends first" : ", the second ends first"));
            termios with_eol = user;
            with_eol.c_cc[VEOL] = eol;
            ASSERT_EQ(::tcsetattr(slave_, TCSANOW, &with_eol), 0);
            before_ = settings();
            two_runs(first_ends_first);
        }
    }
}

void Keyboard::two_runs(bool first_ends_first) {
    {
        auto r = run_in_child(on_terminal(), [first_ends_first] {
            auto start_reader = [] {
                pid_t pid = ::fork();
                if (pid == 0) std::exit(harness::read_input_raw());
                return pid;
            };
            auto borrowed = [] {
                termios t;
                return ::tcgetattr(0, &t) == 0 && t.c_cc[VSUSP] == _POSIX_VDISABLE;
            };
            pid_t first = start_reader();
            if (!harness::eventually(borrowed, 5)) return 1;
            pid_t second = start_reader();
            // It finds the terminal borrowed, and reads.
            if (!harness::eventually([second] { return !harness::asleep_in(second).empty(); })) {
                return 2;
            }
            for (pid_t run :
                 first_ends_first ? std::vector{first, second} : std::vector{second, first}) {
                ::kill(run, SIGTERM);
                ::waitpid(run, nullptr, 0);
            }
            return 0;
        });
        EXPECT_EQ(r.exit_code(), 0);
        EXPECT_TRUE(restored());
        ASSERT_EQ(::tcsetattr(slave_, TCSANOW, &before_), 0);
    }
}

// The keyboard's own handlers are in place once the terminal has been read;
// an interrupt must still end the input when the program asks for that only
// then.
TEST_F(Keyboard, AnInterruptEndsTheInputWhenAskedForAfterTheFirstRead) {
    Options o = on_terminal();
    o.stdout_fd = harness::kCapture;
    harness::Running reader(o, [] {
        std::string got(1, static_cast<char>(textio::get(textio::in)));
        textio::end_input_on_interrupt();
        if (::write(1, "R", 1) != 1) std::exit(1);
        for (int c; c = textio::get(textio::in), !textio::eof(textio::in);) {
            got += static_cast<char>(c);
        }
        // Written only once the input has ended: a run killed by the
        // interrupt writes nothing.
        std::exit(::write(1, got.data(), got.size()) == ssize_t(got.size()) ? 0 : 1);
    });
    ASSERT_TRUE(harness::eventually([&] { return settings().c_cc[VSUSP] == _POSIX_VDISABLE; }));
    ASSERT_EQ(::write(master_, "one\n", 4), 4);
    ASSERT_TRUE(reader.await([&] { return reader.out() == "R"; }));
    // Typed while the reader waits for the next line, in the wait itself.
    ASSERT_TRUE(reader.await([&] { return reader.waits_for_input(); }));
    ASSERT_EQ(::write(master_, "\x03", 1), 1);  // Ctrl-C
    auto r = reader.collect();
    EXPECT_EQ(r.signal(), SIGINT);
    EXPECT_EQ(r.out, "Rone\n");
    EXPECT_TRUE(restored());
}

// A program that closes standard input after a line gives the terminal back
// through it first, and the descriptor is closed.
TEST_F(Keyboard, ClosingStandardInputGivesTheTerminalBackAndClosesIt) {
    pid_t typist = when_borrowed("one\n");
    auto r = run_in_child(on_terminal(), [] {
        while (textio::get(textio::in) != '\n') {
            if (textio::eof(textio::in) || textio::error(textio::in)) return 1;
        }
        if (textio::close(textio::in) != 0) return 2;
        return ::fcntl(0, F_GETFD) < 0 && errno == EBADF ? 0 : 3;
    });
    EXPECT_EQ(typist_status(typist), 0);
    EXPECT_EQ(r.exit_code(), 0);
    EXPECT_TRUE(restored());
}

TEST_F(Keyboard, ARunThatDoesNotReadLeavesTheTerminalAlone) {
    auto r = run_in_child(on_terminal(), [] {
        textio::print(textio::out, "output\n");
        termios t;
        return ::tcgetattr(0, &t) == 0 && t.c_cc[VSUSP] == '\x1a' ? 0 : 1;
    });
    EXPECT_EQ(r.exit_code(), 0);
    EXPECT_TRUE(restored());
}

}  // namespace
