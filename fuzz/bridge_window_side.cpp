// The bridge's argument reading shares its file with the bridge's window side, which the fuzz
// build has no window for. Argument reading never reaches it: each of these stops the run if it
// ever does.
#include "shell/detail/core.hpp"

#include <cstdio>
#include <cstdlib>

namespace {

[[noreturn]] void unreachable(char const* what)
{
    std::fprintf(stderr, "argument reading reached the window side: %s\n", what);
    std::abort();
}

}

namespace shell {

WebViewEntry const* AppCore::entry_for(WebKitWebView*) const { unreachable("entry_for"); }
WebKitWebView* AppCore::view_for(std::string_view) const { unreachable("view_for"); }
void AppCore::queue_message(std::string_view, PageMessage) { unreachable("queue_message"); }
void AppCore::run_on_main(std::function<void()>) { unreachable("run_on_main"); }
bool is_app_url(std::string_view) { unreachable("is_app_url"); }

}
