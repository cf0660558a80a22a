// An empty argument vector cannot be passed through exec on Linux (the kernel
// supplies an empty program name), so tee's main is called here directly.
#include <gtest/gtest.h>

#include "expected.h"
#include "harness.h"

#define main tee_main
#include "tee.cpp"
#undef main

namespace {

TEST(TeeDispatch, AnEmptyArgumentVector) {
    harness::TempDir dir;
    harness::Options o;
    o.cwd = dir.path();
    o.input = "never read";
    auto r = harness::run_in_child(o, [] {
        char* argv[] = {nullptr};
        return tee_main(0, argv);
    });
    EXPECT_EQ(r.exit_code(), 255);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, expected::crlf("error(tee): Invalid number of parameters supplied.\n\n\n\n" +
                                    expected::help()));
}

}  // namespace
