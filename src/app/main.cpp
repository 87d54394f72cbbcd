// Kerv CD Vizoro: the process entry. No command-line argument of the program's own is read.
#include <cstdlib>

#include "app/startup.h"

int main(int argc, char** argv) {
    const int status = startup::run_process(argc, argv);
    // Worker threads (a rip, a lookup, a cover-art download) are never joined: end the process
    // at once, so that none of them runs on into objects that static destruction tears down.
    std::_Exit(status);
}
