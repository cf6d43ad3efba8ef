// `kest_site`: the stand-in account site as a program, for trying sign-in by hand and for the
// real-window test.
//
//   kest_site [--port N] [--script JSON]
//
// Prints "listening on http://127.0.0.1:PORT" once it serves, and runs until SIGINT or SIGTERM.
// POST /_stand_in/script with the same JSON changes the script; POST /_stand_in/approve approves
// the pending code (as the page at /device does); GET /_stand_in/requests lists what was asked.
#include "site.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

namespace {

volatile std::sig_atomic_t STOP = 0;

void on_signal(int) { STOP = 1; }

int usage()
{
    std::fprintf(stderr, "usage: kest_site [--port N] [--script JSON]\n");
    return 2;
}

}

int main(int argc, char** argv)
{
    int port = 0;
    std::string script;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--port" && i + 1 < argc) {
            char* end = nullptr;
            long value = std::strtol(argv[++i], &end, 10);
            if (!end || *end || value < 0 || value > 65535)
                return usage();
            port = static_cast<int>(value);
        } else if (arg == "--script" && i + 1 < argc) {
            script = argv[++i];
        } else {
            return usage();
        }
    }
    site::Site site(port);
    if (site.port() <= 0) {
        std::fprintf(stderr, "kest_site: could not listen on 127.0.0.1:%d\n", port);
        return 1;
    }
    if (!script.empty()) {
        auto body = nlohmann::json::parse(script, nullptr, false);
        std::optional<std::string> error;
        site.script([&](site::Script& s) { error = site::apply_control(s, body); });
        if (error) {
            std::fprintf(stderr, "kest_site: --script: %s\n", error->c_str());
            return 2;
        }
    }
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    std::printf("listening on %s\n", site.origin().c_str());
    std::fflush(stdout);
    while (!STOP)
        ::usleep(50 * 1000);
    return 0;
}
