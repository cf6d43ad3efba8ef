#include "lib/plugins.hpp"

namespace plugins {

namespace {

// A plugin slot whose commands are not built yet: every command of it is unknown.
class Slot final : public shell::Plugin {
public:
    explicit Slot(std::string_view name) : m_name(name) { }
    std::string_view name() const override { return m_name; }
    bool handle(std::string_view, shell::Call&&) override { return false; }

private:
    std::string_view m_name;
};

}

std::vector<std::unique_ptr<shell::Plugin>> all()
{
    std::vector<std::unique_ptr<shell::Plugin>> out;
    for (auto const* name : ORDER)
        out.push_back(std::make_unique<Slot>(name));
    return out;
}

}
