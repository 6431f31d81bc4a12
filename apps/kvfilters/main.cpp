/*
 * Hands the command line to runCli and returns its result.
 */
#include "kvfilters/commands.h"

int main(int argc, char** argv) {
    return kv::cli::runCli(argc, argv);
}
