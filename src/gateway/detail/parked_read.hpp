// The completion of a read whose handler waits in a record of its reader, so that the completion
// holds one shared pointer and fits in the handler's own storage: a read costs no allocation.
#pragma once

#include "gateway/stream.hpp"

#include <memory>
#include <utility>

namespace gateway::detail {

// `Read` has a member `done` (the parked IoHandler). `before` runs on a completed read before its
// handler does. Dropped without running (its context shut down), the completion drops the handler
// too, which may own what owns the record.
template <class Read, class Before>
struct ParkedCompletion {
    ParkedCompletion(std::shared_ptr<Read> read, Before before)
        : read(std::move(read))
        , before(std::move(before))
    {
    }
    ParkedCompletion(ParkedCompletion&&) noexcept = default;
    ParkedCompletion& operator=(ParkedCompletion&&) = delete;
    ~ParkedCompletion()
    {
        if (!read)
            return;
        auto keep = std::move(read);
        auto dropped = std::move(keep->done);
        keep->done = nullptr;
    }

    void operator()(IoResult result)
    {
        auto ran = std::move(read);
        before(*ran, result);
        // Taken out first: what it runs may start the next read, which parks its own handler there.
        auto finished = std::move(ran->done);
        ran->done = nullptr;
        finished(result);
    }

    std::shared_ptr<Read> read;
    [[no_unique_address]] Before before;
};

}
