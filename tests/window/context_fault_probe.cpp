// The program with an application context that fails to build: start-up must stop with 101.
#include "lib/run.hpp"

int main(int argc, char** argv)
{
    return lib::run(argc, argv, [] { return std::expected<shell::Context, std::string>(std::unexpected("version `x` is not a version")); });
}
