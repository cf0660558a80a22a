// Running the built tee, for the tests of the programs.
#pragma once

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "harness.h"

namespace programs {

// A shell sees a negative status modulo 256.
constexpr int status_of(int returned) { return returned & 0xFF; }

// tee's argument vector: "tee", then `args`.
inline std::vector<std::string> tee_argv(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"tee"};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

// What a child runs to become tee with `args`.
inline std::function<void()> exec_tee(const std::vector<std::string>& args) {
    return harness::exec(TEE_PATH, tee_argv(args));
}

// Options whose child gets `signal` at the unlucky `moment` (see
// unlucky.cpp) once it has become the program.
inline void at_unlucky_moment(harness::Options& o, const char* moment, int signal) {
    o.prepare = [moment, signal] {
        // Beside any library that the whole run preloads.
        const char* run = std::getenv("LD_PRELOAD");
        std::string preload = run && *run ? std::string(run) + ":" UNLUCKY_PATH : UNLUCKY_PATH;
        ::setenv("LD_PRELOAD", preload.c_str(), 1);
        ::setenv("QM_UNLUCKY_AT", moment, 1);
        ::setenv("QM_UNLUCKY_SIGNAL", std::to_string(signal).c_str(), 1);
        // A sanitizer's runtime would insist on coming first.
        ::setenv("ASAN_OPTIONS", "verify_asan_link_order=0", 1);
    };
}

// Runs tee with `args`.
inline harness::Result tee(const std::vector<std::string>& args,
                           const harness::Options& options = {}) {
    return harness::run_program(TEE_PATH, tee_argv(args), options);
}

}  // namespace programs
