// The limits and periods of the gateway client. The program runs with the defaults; a test may
// shorten them to exercise deadlines, health checks and backoff without waiting for real time.
#pragma once

#include <chrono>
#include <cstddef>

namespace gateway {

struct Timing {
    using ms = std::chrono::milliseconds;

    // A request's deadline: base + its own wait allowance (at most wait_cap); moved on while the
    // connection is inside a line it read less than activity_window ago, never beyond request_cap.
    ms request_base { 8000 };
    ms wait_cap { 25000 };
    ms activity_window { 3000 };
    ms request_cap { 300000 };

    // The health ping period, which is also how long a written ping may go unanswered.
    ms health_interval { 3000 };

    // Waits for the handshake's replies, counted from the moment the request was written.
    ms hello_timeout { 5000 };
    ms auth_token_timeout { 5000 };
    ms auth_account_timeout { 12000 };

    // The actor's wait after a lost connection: doubles from backoff_initial, stops at backoff_max.
    ms backoff_initial { 500 };
    ms backoff_max { 30000 };

    // The longest line taken from a gateway. A user's answers reach tens of MB (a chat with one
    // huge message, a list of twenty thousand chats) and the page itself sends bodies of up to
    // 64 MiB, so the bound sits there: far above what a user meets, yet low enough that a gateway
    // gone wrong cannot make the client buffer without end. A longer line fails only the request
    // it answers; the connection stays.
    std::size_t max_line_bytes = std::size_t { 64 } << 20;
};

}
