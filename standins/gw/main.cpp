// `gw`: the stand-in gateway daemon. See cli.hpp for its command line.
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cli.hpp"
#include "log.hpp"
#include "p2p_listener.hpp"
#include "p2p_state.hpp"
#include "pipe.hpp"
#include "self_update.hpp"
#include "server.hpp"
#include "ssh_proxy.hpp"
#include "version.hpp"

namespace {

template<class... Ts>
struct overloaded : Ts... {
    using Ts::operator()...;
};

} // namespace

int main(int argc, char** argv)
{
    // A peer that goes away must end a write with an error, not the process.
    std::signal(SIGPIPE, SIG_IGN);
    gw::init_logging();

    std::vector<std::string> args(argv + 1, argv + argc);
    if (auto status = gw::run_update_command(args, gw::Environment::current()))
        return *status;
    auto command = gw::parse_command_line(args, gw::Environment::current());
    if (!command) {
        fmt::print(stderr, "gw: {}\n\n{}", command.error(), gw::usage());
        return 2;
    }
    try {
        return std::visit(overloaded {
                              [](gw::ShowVersion) {
                                  fmt::print("gw {}\n", gw::version());
                                  return 0;
                              },
                              [](gw::ShowHelp) {
                                  fmt::print("{}", gw::usage());
                                  return 0;
                              },
                              [](gw::ServeOptions const& options) {
                                  // The daemon's own modules and the programs its terminals run find
                                  // the data directory it serves, not the default one.
                                  ::setenv("GW_DATA_DIR", options.data_dir.c_str(), 1);
                                  return gw::serve_with_p2p(options);
                              },
                              [](gw::PipeOptions const& options) { return gw::pipe_to_daemon(options.data_dir); },
                              [](gw::P2pOptions const& options) { return gw::p2p_enable(options); },
                              [](gw::SshProxyOptions const& options) { return gw::ssh_proxy(options); },
                          },
            *command);
    } catch (std::exception const& error) {
        gw::logger("gw")->error("stopped by an error: {}", error.what());
        return 1;
    }
}
