// An empty argument vector cannot be passed through exec on Linux (the kernel
// supplies an empty program name), so tee's dispatch is called here directly.
#include <gtest/gtest.h>

#include "dispatch.h"
#include "expected.h"
#include "harness.h"

namespace {

TEST(TeeDispatch, AnEmptyArgumentVector) {
    harness::TempDir dir;
    harness::Options o;
    o.cwd = dir.path();
    o.input = "never read";
    auto r = harness::run_in_child(o, [] {
        char* argv[] = {nullptr};
        tee::Request request = tee::dispatch(0, argv);
        return request.copy ? 0 : static_cast<int>(request.status);
    });
    EXPECT_EQ(r.exit_code(), 255);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, expected::crlf("error(tee): Invalid number of parameters supplied.\n\n\n\n" +
                                    expected::help()));
}

}  // namespace
