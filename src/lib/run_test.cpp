#include "lib/run.hpp"

#include "ports/ports.hpp"

#include <gtest/gtest.h>

namespace {

class CountingForwarder final : public ports::Forwarder {
public:
    void close_all() override { ++closed; }
    int closed = 0;
};

TEST(ExitTest, ClosesForwardsOnlyWhenAForwarderWasMade)
{
    shell::Registry registry;
    // Nothing registered at all: nothing to do, and nothing made.
    lib::close_port_forwards(registry);

    auto forwards = std::make_shared<ports::PortForwards>();
    registry.manage(forwards);
    lib::close_port_forwards(registry);
    EXPECT_EQ(forwards->forwarder(), nullptr);

    auto forwarder = std::make_shared<CountingForwarder>();
    forwards->set_forwarder(forwarder);
    lib::close_port_forwards(registry);
    EXPECT_EQ(forwarder->closed, 1);
}

}
