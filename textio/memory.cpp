// A stream's memory: one allocation holds the stream and what it holds.
#include <cstdlib>
#include <new>

#include "internal.h"

namespace textio::internal {

namespace {

struct Owned {
    State state;
    Stream stream = Access::make(state);
};

}  // namespace

Stream* new_stream() {
    void* memory = std::malloc(sizeof(Owned));
    return memory ? &(new (memory) Owned{})->stream : nullptr;
}

void free_stream(Stream* s) {
    State& st = state(*s);
    if (st.buf != st.own && st.buf != nullptr) std::free(st.buf);
    // The state is the first member: its address is the allocation's.
    auto* owned = reinterpret_cast<Owned*>(&st);
    owned->~Owned();
    std::free(owned);
}

}  // namespace textio::internal
