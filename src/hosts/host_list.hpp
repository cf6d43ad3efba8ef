// The hosts this computer itself provides, for the page's machine list: only its own gateway.
// Paired, account and SSH machines reach the page by other ways.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace hosts {

struct HostRecord {
    std::string id;
    std::string alias; // the name the host is addressed by
    std::string label; // shown to the user
};

// {"id", "alias", "label", "kind"}, where "kind" is always "local".
void to_json(nlohmann::json& out, HostRecord const& record);

// `host_list`: exactly one record, this computer's gateway, in every state of the program.
// Any thread; no failure.
std::vector<HostRecord> host_list();

}
