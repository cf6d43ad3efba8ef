#include "lib/permissions.hpp"

namespace permissions {

namespace {

// The app's own page in the web view `main` may call every command; nothing else may call any.
class Tables final : public shell::AccessControl {
public:
    std::optional<std::vector<Scope>> check(std::string_view, Caller const& caller) const override
    {
        if (caller.local && caller.webview_label == "main")
            return std::vector<Scope> {};
        return std::nullopt;
    }
};

}

std::shared_ptr<shell::AccessControl const> build() { return std::make_shared<Tables>(); }

}
