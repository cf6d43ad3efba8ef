// The preview web view's state.
#pragma once

namespace preview {

class PreviewState {
};

}
