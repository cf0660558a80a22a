// tee: copies standard input to the display (standard error) and to
// standard output or a file.
#include "dispatch.h"
#include "split.h"

int main(int argc, char* argv[]) {
    tee::Request request = tee::dispatch(argc, argv);
    return request.copy ? tee::split(request.name, request.append) : request.status;
}
