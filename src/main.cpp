#include "lib/run.hpp"

int main(int argc, char** argv) { lib::run(argc, argv); }
