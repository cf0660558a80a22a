// Streams on any descriptor, for the tests and fuzz targets.
#include <cstdlib>

#include "internal.h"

namespace textio::internal {

Stream* attach(int fd, const Setup& setup) {
    Stream* s = new_stream();
    bool large = !setup.input && setup.size > kBufferSize;
    auto* buffer = large ? static_cast<unsigned char*>(std::malloc(setup.size)) : nullptr;
    if (!s || (large && !buffer)) std::abort();  // a test cannot go on without it
    State& st = state(*s);
    st.fd = fd;
    if (setup.input) {
        st.flags = kReader;
        if (setup.disk) {
            st.flags |= kStarted | kDisk;
            st.buf = st.own;
        }
    } else {
        st.flags = kWriter;
        start_writing(*s, setup.sending, buffer, setup.size);
        if (st.buf != buffer) std::free(buffer);
    }
    return s;
}

void detach(Stream* s) { free_stream(s); }

int descriptor(const Stream& s) { return state(s).fd; }

}  // namespace textio::internal
