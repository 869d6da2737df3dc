#include <sys/prctl.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>

#include "cli/frontend.h"
#include "objstore/proxy.h"

namespace {

// The process holds the secret key from its first instruction on; a core dump would write it to
// disk, where it outlives the invocation. No dump is written, whatever the shell's limit or the
// system's core pattern (a pipe to a collector ignores the size limit; an undumpable process is
// not dumped at all). As a side effect, other processes of the same user cannot attach to it.
void keepSecretsOutOfCoreDumps() {
    const rlimit none{0, 0};
    setrlimit(RLIMIT_CORE, &none);
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

}  // namespace

int main(int argc, char** argv) {
    keepSecretsOutOfCoreDumps();
    int status = cli::runFrontend(argc, argv, objstore::processEnvironment, stdout, stderr);
    std::fflush(stdout);
    std::fflush(stderr);
    // Ends at once: after a termination signal the upload's thread may still run, and nothing
    // the upload set up needs tearing down.
    std::_Exit(status);
}
