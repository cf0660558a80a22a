// Running the built tee, for the tests of the programs.
#pragma once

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

// Runs tee with `args`.
inline harness::Result tee(const std::vector<std::string>& args,
                           const harness::Options& options = {}) {
    return harness::run_program(TEE_PATH, tee_argv(args), options);
}

}  // namespace programs
