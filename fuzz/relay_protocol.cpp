// The relay frame protocol as a relay server or client reads it: a byte stream cut into frames
// (pieces of the size the first input byte sets), each payload read by its type's parser, and the
// head of the HTTP upgrade.
#include "fuzz_support.hpp"

#include "p2p/relay_protocol.hpp"

#include <algorithm>

namespace proto = p2p::relay;

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    if (size == 0)
        return 0;
    // The piece size is 1 to 251, never 0, so each feed below takes at least one byte and the loop
    // moves on. A first byte of 250 gives 251, and 251 starts again at 1.
    std::size_t const piece = 1 + data[0] % 251;
    std::span<std::uint8_t const> stream(data + 1, size - 1);
    (void)proto::header_fields(fuzz::text_of(data + 1, size - 1));
    proto::FrameReader frames;
    std::size_t out = 0;
    while (true) {
        auto next = frames.next();
        // The outer result is the reader's error and ends the run without the closing count; an
        // empty inner value only means that no whole frame is buffered yet.
        if (!next)
            return 0;
        if (!*next) {
            if (stream.empty())
                break;
            auto n = std::min(piece, stream.size());
            frames.feed(stream.first(n));
            stream = stream.subspan(n);
            continue;
        }
        auto const& frame = **next;
        FUZZ_CHECK(frame.payload.size() <= proto::MAX_PAYLOAD, "a payload over the bound");
        out += proto::HEADER_SIZE + frame.payload.size();
        FUZZ_CHECK(out <= size - 1, "more bytes out than in");
        std::span<std::uint8_t const> payload(frame.payload);
        switch (frame.type) {
        case proto::FrameType::challenge:
            (void)proto::parse_challenge(payload);
            break;
        case proto::FrameType::client_auth:
            // The key material is cut to at most 32 bytes and to the payload's own length, so a
            // shorter payload never gives a span past its end.
            if (auto auth = proto::parse_client_auth(payload))
                (void)proto::verify_client_auth(*auth, "127.0.0.1:1", payload.first(std::min<std::size_t>(32, payload.size())));
            break;
        case proto::FrameType::send:
        case proto::FrameType::recv:
            if (auto addressed = proto::parse_addressed(payload))
                FUZZ_CHECK(addressed->datagram.size() + 32 == payload.size(), "a datagram of the wrong size");
            break;
        case proto::FrameType::peer_gone:
            if (auto gone = proto::parse_peer_gone(payload))
                FUZZ_CHECK(gone->reason.size() <= proto::MAX_TEXT, "a reason over the bound");
            break;
        default:
            FUZZ_CHECK(proto::printable_text(payload).size() <= 4 * proto::MAX_TEXT, "a text over the bound");
            break;
        }
    }
    // Reached only when the stream is used up: of 100 bytes, 90 given out as frames must leave 10
    // buffered.
    FUZZ_CHECK(out + frames.buffered() == size - 1, "bytes lost between feeds and frames");
    return 0;
}
