// tee's dispatch called directly: an empty argument vector cannot be passed
// through exec on Linux (the kernel supplies an empty program name), and
// arguments held on the heap, each exactly as long as it is, let the address
// sanitizer see a character read past an argument's end.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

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

// Each argument in an allocation of its own, as long as it is and no more.
class HeapArguments {
  public:
    explicit HeapArguments(const std::vector<std::string>& args) {
        for (const std::string& a : args) {
            held_.push_back(std::make_unique<char[]>(a.size() + 1));
            std::memcpy(held_.back().get(), a.c_str(), a.size() + 1);
            argv_.push_back(held_.back().get());
        }
        argv_.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(held_.size()); }
    char** argv() { return argv_.data(); }

  private:
    std::vector<std::unique_ptr<char[]>> held_;
    std::vector<char*> argv_;
};

// What dispatch asked for, as a child's exit code: the status it stops
// with, or kCopyWrite or kCopyAppend.
constexpr int kCopyWrite = 100;
constexpr int kCopyAppend = 101;

TEST(TeeDispatch, EmptyArgumentsAreLookedAtNoFurtherThanTheirEnd) {
    struct {
        std::vector<std::string> args;
        int asks;
    } rows[] = {
        {{"tee", ""}, kCopyWrite},
        {{"tee", "F", ""}, tee::kNotAppend & 0xFF},
        {{"tee", "", "-a"}, kCopyAppend},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(::testing::PrintToString(row.args));
        auto r = harness::run_in_child({}, [&] {
            HeapArguments args(row.args);
            tee::Request request = tee::dispatch(args.argc(), args.argv());
            if (!request.copy) return static_cast<int>(request.status);
            return request.append ? kCopyAppend : kCopyWrite;
        });
        EXPECT_EQ(r.exit_code(), row.asks);
    }
}

}  // namespace
