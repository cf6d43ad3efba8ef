// The editor bridge's machines.
#pragma once

namespace editor {

class EditorState {
};

}
