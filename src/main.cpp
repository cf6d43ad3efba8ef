/*
 * Passes the process arguments to lib::run and returns its result.
 */
#include "lib/run.hpp"

int main(int argc, char** argv) { return lib::run(argc, argv); }
