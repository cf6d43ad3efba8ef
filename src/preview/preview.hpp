// The preview web view's state shared by its commands (main thread) and the picker's result
// handler (run time): one pick request yields at most one result, by an atomic swap of `picking`.
#pragma once

#include <atomic>

namespace preview {

class PreviewState {
public:
    std::atomic<bool> picking { false };
};

}
