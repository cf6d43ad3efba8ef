// The methods this daemon answers, and the step from one request line to its response.
//
// Every method checks its parameters first and names the one at fault in a -32602 error;
// parameters it does not know are ignored. A method that is not here gets -32601.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "raw_stream.hpp"

namespace gw {

class Hub;
class Subscriber;
class Wakeup;
struct Faults;

// What a request may use of the connection it came on.
struct CallContext {
    Hub& hub;
    asio::any_io_executor executor; // the connection's strand; requests run on it
    std::uint64_t connection = 0;
    std::shared_ptr<Subscriber> subscriber;
    // Hands the connection a wait of the request, so that closing the connection ends it.
    std::function<void(std::shared_ptr<Wakeup> const&)> track_wait;
    std::function<bool()> closing;
    // Hands the connection's byte stream to `taker` after this request's reply (raw_stream.hpp).
    std::function<void(StreamTaker)> take_stream;
};

// The longest a long poll is held, whatever `wait_ms` asks: a client's deadline grows by at most
// this much for such a request.
inline constexpr std::uint64_t kMaxWaitMs = 25'000;

// Answers one request line (trimmed, not empty) with the response to write. Runs on the
// connection's strand; `faults` may replace a method's answer by an error.
asio::awaitable<nlohmann::json> answer(CallContext& context, std::string line, Faults const& faults);

// The methods answered, in name order.
std::vector<std::string_view> method_names();

} // namespace gw
