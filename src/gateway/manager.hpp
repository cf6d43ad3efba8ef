// The shared gateway client: one connection actor per machine.
#pragma once

namespace gateway {

class GatewayManager {
};

}
