#include "sends.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "internal.h"

namespace sends {

namespace {

// A mark is a message of its own that no stream under test writes: the tests
// write no 0xFF byte.
const char kMark[] = "\xff\xfe mark \xfe\xff";

[[noreturn]] void die(const char* what) {
    std::fprintf(stderr, "sends: %s: %s\n", what, std::strerror(errno));
    std::abort();
}

}  // namespace

Recorder::Recorder(textio::Stream& stream, bool line_buffered, std::size_t size) : buffer_(size) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) die("socketpair");
    writer_ = fds[0];
    reader_ = fds[1];
    collector_ = std::thread([this] {
        std::vector<char> message(1 << 20);
        for (;;) {
            ssize_t n = ::recv(reader_, message.data(), message.size(), 0);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) die("recv");
            if (n == 0) return;  // the writer has closed
            std::string bytes(message.data(), static_cast<std::size_t>(n));
            if (bytes == std::string(kMark, sizeof kMark - 1)) {
                sends_.push_back({true, {}});
            } else {
                sends_.push_back({false, std::move(bytes)});
            }
        }
    });
    stream = textio::Stream{};
    stream.fd = writer_;
    stream.flags = textio::internal::kWriter;
    textio::internal::start_writing(stream, line_buffered, buffer_.data(), buffer_.size());
}

Recorder::~Recorder() {
    if (collector_.joinable()) finish();
}

void Recorder::mark() {
    if (::write(writer_, kMark, sizeof kMark - 1) != sizeof kMark - 1) die("write mark");
}

std::vector<Send> Recorder::finish() {
    ::shutdown(writer_, SHUT_WR);
    collector_.join();
    ::close(writer_);
    ::close(reader_);
    return sends_;
}

std::vector<std::vector<std::string>> by_step(const std::vector<Send>& sends) {
    std::vector<std::vector<std::string>> steps(1);
    for (const Send& s : sends) {
        if (s.mark) {
            steps.emplace_back();
        } else {
            steps.back().push_back(s.bytes);
        }
    }
    return steps;
}

}  // namespace sends
