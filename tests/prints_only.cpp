// A program built on the layer that only prints. Exits with 0 when SIGPIPE
// and SIGXFSZ are still at their default actions after the print, in the
// program (else 1) and in a child it starts (else 2).
#include <quillmarsh/textio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

namespace {

bool at_default() {
    for (int sig : {SIGPIPE, SIGXFSZ}) {
        struct sigaction act;
        if (::sigaction(sig, nullptr, &act) != 0 || act.sa_handler != SIG_DFL) return false;
    }
    return true;
}

}  // namespace

int main() {
    textio::print(textio::out, "printed\n");
    if (textio::flush(textio::out) != 0) return 3;
    pid_t child = ::fork();
    if (child == 0) _exit(at_default() ? 0 : 1);
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child) return 4;
    if (!at_default()) return 1;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 2;
}
