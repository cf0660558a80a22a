// A stream's indicators, and the failure that sets the error indicator.
#include "internal.h"

namespace textio {

using namespace internal;

namespace internal {

void fail(Stream& s, int code) {
    State& st = state(s);
    if (!(st.flags & kFailed)) {
        st.flags |= kFailed;
        st.failure = code;
    }
    Access::write_at(s) = Access::write_end(s) = st.buf;
}

}  // namespace internal

bool eof(const Stream& s) { return state(s).flags & kEofSeen; }
bool error(const Stream& s) { return state(s).flags & kFailed; }
int error_code(const Stream& s) { return state(s).failure; }

}  // namespace textio
