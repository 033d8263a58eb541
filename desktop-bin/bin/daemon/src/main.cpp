/*
 * Passes the command line to tarnwick_daemon::main, whose result becomes the exit status.
 */
#include "tarnwick_daemon/entry.hpp"

int main(int argc, char** argv) {
    return tarnwick_daemon::main(argc, argv);
}
