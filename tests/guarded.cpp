// Preloaded into a test and the programs it starts (LD_PRELOAD), it refuses
// every read that asks not to wait (preadv2 with RWF_NOWAIT) with
// EOPNOTSUPP, as the kernels of some releases refuse it on a pipe and every
// kernel on a FIFO or a terminal. The layer then reads every source through
// the guarded wait, so that one machine tests both of its read paths.
// Each name as the C library exports it: preadv2 is not to be renamed
// preadv64v2 here, as 64-bit offsets do on a 32-bit system.
#undef _FILE_OFFSET_BITS
#include <dlfcn.h>
#include <sys/uio.h>

#include <cerrno>

namespace {

template <typename F>
F next(const char* name) {
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

template <typename Offset>
ssize_t refuse_quick(ssize_t (*real)(int, const iovec*, int, Offset, int), int fd, const iovec* v,
                     int n, Offset at, int flags) {
    if (flags & RWF_NOWAIT) {
        errno = EOPNOTSUPP;
        return -1;
    }
    return real(fd, v, n, at, flags);
}

}  // namespace

extern "C" ssize_t preadv2(int fd, const iovec* v, int n, off_t at, int flags) {
    static auto real = next<ssize_t (*)(int, const iovec*, int, off_t, int)>("preadv2");
    return refuse_quick(real, fd, v, n, at, flags);
}

extern "C" ssize_t preadv64v2(int fd, const iovec* v, int n, off64_t at, int flags) {
    static auto real = next<ssize_t (*)(int, const iovec*, int, off64_t, int)>("preadv64v2");
    return refuse_quick(real, fd, v, n, at, flags);
}
