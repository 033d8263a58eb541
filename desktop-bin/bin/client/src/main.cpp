/*
 * Hands the command line to `tarnwick_cli::run` and returns its result.
 */
#include "tarnwick_cli/dispatch.hpp"

int main(int argc, char** argv) {
    return tarnwick_cli::run(argc, argv);
}
