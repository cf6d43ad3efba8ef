/*
 * Follows a JSON Pointer (RFC 6901) through a value one step at a time and returns a pointer into
 * the caller's own value, or null when the path is malformed or leads nowhere.
 */
#include "linear/detail/text.hpp"

#include <string>

namespace linear::wire {

nlohmann::json const* at_pointer(nlohmann::json const& value, std::string_view pointer)
{
    nlohmann::json const* at = &value;
    if (pointer.empty())
        return at;
    if (pointer.front() != '/')
        return nullptr;
    pointer.remove_prefix(1);
    while (true) {
        auto const end = pointer.find('/');
        auto const raw = pointer.substr(0, end);
        std::string step;
        for (std::size_t i = 0; i < raw.size(); ++i) {
            if (raw[i] != '~') {
                step.push_back(raw[i]);
                continue;
            }
            if (i + 1 >= raw.size() || (raw[i + 1] != '0' && raw[i + 1] != '1'))
                return nullptr;
            // Decoded only after the cut at slashes, so "a~1b" names the single member "a/b".
            step.push_back(raw[i + 1] == '0' ? '~' : '/');
            ++i;
        }
        if (at->is_object()) {
            auto it = at->find(step);
            if (it == at->end())
                return nullptr;
            at = &*it;
        } else if (at->is_array()) {
            // Leading zeros are refused, and nine digits at most keep stoul from overflowing.
            if (step.empty() || step.size() > 9 || (step.size() > 1 && step.front() == '0')
                || step.find_first_not_of("0123456789") != std::string::npos)
                return nullptr;
            auto const index = std::stoul(step);
            if (index >= at->size())
                return nullptr;
            at = &(*at)[index];
        } else {
            return nullptr;
        }
        if (end == std::string_view::npos)
            return at;
        // After a trailing slash the rest is empty, and one more round looks up the member named
        // "".
        pointer.remove_prefix(end + 1);
    }
}

}
