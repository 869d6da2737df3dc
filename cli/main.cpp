#include <cstdio>
#include <cstdlib>

#include "cli/frontend.h"
#include "objstore/proxy.h"

int main(int argc, char** argv) {
    int status = cli::runFrontend(argc, argv, objstore::processEnvironment, stdout, stderr);
    std::fflush(stdout);
    std::fflush(stderr);
    // Ends at once: after a termination signal the upload's thread may still run, and nothing
    // the upload set up needs tearing down.
    std::_Exit(status);
}
