// tee: copies standard input to the display (standard error) and to
// standard output or a file.
#include <quillmarsh/textio.h>

#include "dispatch.h"
#include "split.h"

int main(int argc, char* argv[]) {
    // A reader that has gone, or a size limit, is a failed copy to judge.
    textio::ignore_write_signals();
    tee::Request request = tee::dispatch(argc, argv);
    return request.copy ? tee::split(request.name, request.append) : request.status;
}
