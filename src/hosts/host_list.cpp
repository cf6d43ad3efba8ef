/*
 * Supplies one fixed record, and adds to its JSON a constant kind that the record does not hold.
 */
#include "hosts/host_list.hpp"

namespace hosts {

void to_json(nlohmann::json& out, HostRecord const& record)
{
    out = {{"id", record.id}, {"alias", record.alias}, {"label", record.label}, {"kind", "local"}};
}

std::vector<HostRecord> host_list()
{
    return {{.id = "local", .alias = "local", .label = "This machine"}};
}

}
