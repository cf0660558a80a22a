// Running the built tee, for the tests of the programs.
#pragma once

#include <string>
#include <vector>

#include "harness.h"

namespace programs {

// A shell sees a negative status modulo 256.
constexpr int status_of(int returned) { return returned & 0xFF; }

// Runs tee with the argument vector "tee", then `args`.
inline harness::Result tee(const std::vector<std::string>& args,
                           const harness::Options& options = {}) {
    std::vector<std::string> argv{"tee"};
    argv.insert(argv.end(), args.begin(), args.end());
    return harness::run_program(TEE_PATH, argv, options);
}

}  // namespace programs
