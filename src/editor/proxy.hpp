// The SSH proxy socket through which editors reach machines.
#pragma once

#include <filesystem>

namespace editor::proxy {

// The one definition of the socket's path, used by the listener and written into the managed SSH
// configuration's ProxyCommand. It touches no file.
std::filesystem::path socket_path();

}
