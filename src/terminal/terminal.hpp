// Open terminals on machines, by id.
#pragma once

namespace terminal {

class TerminalManager {
};

}
