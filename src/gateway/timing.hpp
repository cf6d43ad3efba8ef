// The limits and periods of the gateway client. The program runs with the defaults; a test may
// shorten them to exercise deadlines, health checks and backoff without waiting for real time.
#pragma once

#include <chrono>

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
};

}
