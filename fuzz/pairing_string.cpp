// Pairing strings as a user pastes them, and the host id the pairing store takes from one: a
// string that reads gives a pairing whose own token-less form reads back to the same machine.
#include "fuzz_support.hpp"

#include "pairings/pairing_string.hpp"
#include "pairings/store.hpp"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    auto text = fuzz::text_of(data, size);
    (void)pairings::host_id_of(text);
    (void)pairings::trim_whitespace(text);
    if (auto bytes = pairings::decode_base64url(text))
        FUZZ_CHECK(pairings::encode_base64url(*bytes) == text, text);
    auto pairing = pairings::parse_pairing(text);
    if (!pairing) {
        FUZZ_CHECK(!pairing.error().empty(), "an empty error text");
        return 0;
    }
    FUZZ_CHECK(!pairing->relays.empty(), "a pairing without relays");
    FUZZ_CHECK(!pairing->token || !pairing->token->empty(), "an empty token");
    auto again = pairings::parse_pairing(pairings::account_pairing(pairing->id, pairing->relays));
    FUZZ_CHECK(again.has_value(), text);
    FUZZ_CHECK(again->id == pairing->id && again->relays.size() == pairing->relays.size() && !again->token, text);
    return 0;
}
