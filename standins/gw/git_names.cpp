/*
 * Tests a name against one rule after another and returns the message of the first rule it breaks,
 * or nothing when it breaks none. The order of the checks therefore decides which message a name
 * with several mistakes gets, and later checks rely on what earlier ones have ruled out.
 */
#include "git_names.hpp"

#include <fmt/format.h>

namespace gw::names {

std::optional<std::string> branch_name_error(std::string_view name)
{
    if (name.empty())
        return "must not be empty";
    if (name.size() > kMaxNameBytes)
        return fmt::format("must be at most {} bytes", kMaxNameBytes);
    // A leading "-" would reach git as an option.
    if (name.front() == '-')
        return "must not begin with \"-\"";
    if (name == "@" || name == "HEAD")
        return fmt::format("must not be \"{}\"", name);
    // Read as unsigned, since a signed char would make the bytes of UTF-8 letters negative and so
    // less than 0x20.
    for (unsigned char c : name) {
        if (c < 0x20 || c == 0x7f)
            return "must not contain control characters";
        if (c == ' ' || c == '~' || c == '^' || c == ':' || c == '?' || c == '*' || c == '[' || c == '\\')
            return fmt::format("must not contain \"{}\"", static_cast<char>(c));
    }
    if (name.find("..") != std::string_view::npos)
        return "must not contain \"..\"";
    if (name.find("@{") != std::string_view::npos)
        return "must not contain \"@{\"";
    if (name.front() == '/' || name.back() == '/')
        return "must not begin or end with \"/\"";
    if (name.find("//") != std::string_view::npos)
        return "must not contain \"//\"";
    if (name.back() == '.')
        return "must not end with \".\"";
    // No part can be empty here, as leading, trailing and double slashes are already refused, so
    // front() is valid. For "a/b" the parts start at 0 and 2; then start is 4, past the size of 3,
    // and the loop ends.
    std::size_t start = 0;
    while (start <= name.size()) {
        auto end = name.find('/', start);
        if (end == std::string_view::npos)
            end = name.size();
        auto part = name.substr(start, end - start);
        if (part.front() == '.')
            return "must not have a part that begins with \".\"";
        // The length test comes first so that the subtraction cannot wrap for a short part.
        if (part.size() >= 5 && part.substr(part.size() - 5) == ".lock")
            return "must not have a part that ends with \".lock\"";
        start = end + 1;
    }
    return std::nullopt;
}

// The slash is looked for before "..", so "../x" is refused for its slash.
std::optional<std::string> folder_name_error(std::string_view name)
{
    if (name.empty())
        return "must not be empty";
    if (name.size() > kMaxNameBytes)
        return fmt::format("must be at most {} bytes", kMaxNameBytes);
    if (name.find('/') != std::string_view::npos)
        return "must not contain \"/\"";
    if (name.find("..") != std::string_view::npos)
        return "must not contain \"..\"";
    if (name == ".")
        return "must not be \".\"";
    if (name.find('\0') != std::string_view::npos)
        return "must not contain a NUL character";
    return std::nullopt;
}

} // namespace gw::names
