// The shared account state: who is signed in to the product's site, and the site settings in force.
#pragma once

#include <memory>

namespace account {

class AccountManager {
public:
    // Reads the stored account. Fails only when the site's HTTP client cannot be built.
    static std::shared_ptr<AccountManager> create() { return std::make_shared<AccountManager>(); }
};

}
