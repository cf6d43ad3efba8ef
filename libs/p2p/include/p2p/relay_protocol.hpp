// The relay protocol, shared by the endpoint's relay client and by relay servers.
//
// A client opens the relay URL's path joined with "relay" ("GET /relay" for a root URL) with
// "Connection: Upgrade" and "Upgrade: p2p-relay-1"; the server answers 101 and from then on both
// sides send frames: type (1 byte), payload length (4 bytes, big-endian), payload (at most 64 KiB).
//
//   server: challenge {version 1, 32 random bytes}
//   client: client auth {its id, signature over "p2p-relay v1 auth\0" + authority + challenge}
//   server: auth ok, or auth denied {reason text} and close
//   then:   send {destination id, datagram} / recv {source id, datagram} / peer gone {id, reason}
//           ping / pong {8 bytes} / health {text}
//
// The signature binds the answer to the relay URL's authority, so that a challenge one relay
// passes on to a client cannot be answered for another relay.
#pragma once

#include "p2p/keys.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace p2p::relay {

inline constexpr std::string_view UPGRADE_TOKEN = "p2p-relay-1";
inline constexpr std::uint8_t PROTOCOL_VERSION = 1;
inline constexpr std::size_t CHALLENGE_SIZE = 32;
inline constexpr std::size_t HEADER_SIZE = 5;
inline constexpr std::size_t MAX_PAYLOAD = 64 * 1024;
inline constexpr std::size_t PING_SIZE = 8;
// The longest reason or health text a side sends.
inline constexpr std::size_t MAX_TEXT = 1024;
// The longest HTTP request or response head either side reads before the frames begin.
inline constexpr std::size_t MAX_HTTP_HEAD = 16 * 1024;

enum class FrameType : std::uint8_t {
    challenge = 0x01,
    client_auth = 0x02,
    auth_ok = 0x03,
    auth_denied = 0x04,
    send = 0x10,
    recv = 0x11,
    peer_gone = 0x12,
    ping = 0x13,
    pong = 0x14,
    health = 0x15,
};

struct Frame {
    // May hold a value that FrameType does not name; readers skip such frames.
    FrameType type;
    std::vector<std::uint8_t> payload;
};

// Appends one frame made of the payload parts in order. The parts together must not exceed
// MAX_PAYLOAD.
void append_frame(std::vector<std::uint8_t>& out, FrameType type, std::span<std::uint8_t const> first,
    std::span<std::uint8_t const> second = {});

std::vector<std::uint8_t> encode_frame(FrameType type, std::span<std::uint8_t const> payload = {});

// The header of a frame with a payload of `payload_size` bytes, for a payload sent from elsewhere.
std::array<std::uint8_t, HEADER_SIZE> frame_header(FrameType type, std::size_t payload_size);

// Cuts frames out of a byte stream. It holds at most one frame and the bytes of one feed beyond
// it; a length over MAX_PAYLOAD is an error and the stream must then be dropped.
class FrameReader {
public:
    void feed(std::span<std::uint8_t const> bytes);

    // The next complete frame, none when more bytes are needed, or an error.
    std::expected<std::optional<Frame>, std::string> next();

    // The same without a copy: the payload lies in the reader's buffer and stays valid until
    // the next call of feed().
    struct View {
        FrameType type;
        std::span<std::uint8_t const> payload;
    };
    std::expected<std::optional<View>, std::string> next_view();

    // Bytes fed but not yet returned in a frame.
    std::size_t buffered() const { return m_buffer.size() - m_start; }

private:
    std::vector<std::uint8_t> m_buffer;
    std::size_t m_start = 0;
};

// The bytes a client signs to answer a challenge for a relay with this authority.
std::vector<std::uint8_t> auth_message(std::string_view authority, std::span<std::uint8_t const> challenge);

struct Challenge {
    std::uint8_t version;
    std::array<std::uint8_t, CHALLENGE_SIZE> nonce;
};
std::vector<std::uint8_t> encode_challenge(Challenge const& challenge);
std::expected<Challenge, std::string> parse_challenge(std::span<std::uint8_t const> payload);

struct ClientAuth {
    EndpointId id;
    std::array<std::uint8_t, SecretKey::SIGNATURE_SIZE> signature;
};
// The client's answer to a challenge from the relay at `authority`.
std::vector<std::uint8_t> encode_client_auth(SecretKey const& key, std::string_view authority, std::span<std::uint8_t const> nonce);
std::expected<ClientAuth, std::string> parse_client_auth(std::span<std::uint8_t const> payload);
// Whether the answer is the id's signature over the challenge for this authority.
bool verify_client_auth(ClientAuth const& auth, std::string_view authority, std::span<std::uint8_t const> nonce);

// A send or recv payload: the other party's id and one datagram (which may be empty). The id is
// not checked to be a valid key: it only names whom to look up.
struct Addressed {
    EndpointId id;
    std::span<std::uint8_t const> datagram;
};
std::expected<Addressed, std::string> parse_addressed(std::span<std::uint8_t const> payload);

// A peer gone payload: the id and a reason text.
struct PeerGone {
    EndpointId id;
    std::string reason;
};
std::vector<std::uint8_t> encode_peer_gone(EndpointId const& id, std::string_view reason);
std::expected<PeerGone, std::string> parse_peer_gone(std::span<std::uint8_t const> payload);

// Text received from the other side, made safe for a log line: at most MAX_TEXT bytes, control
// characters replaced.
std::string printable_text(std::span<std::uint8_t const> bytes);

// One field of the upgrade request's or answer's head: the name and the value, both trimmed and in
// lower case (the fields the upgrade reads compare without case).
struct HeaderField {
    std::string name;
    std::string value;
};

// The fields after the first line of an HTTP head ("\r\n" separated); lines without ':' are skipped.
std::vector<HeaderField> header_fields(std::string_view head);

// Whether a field value that lists tokens separated by commas ("keep-alive, upgrade", as
// header_fields gives it) holds `token`.
bool lists_token(std::string_view value, std::string_view token);

// The head of the upgrade request or answer, read from the bytes as they come: up to its blank
// line, at most MAX_HTTP_HEAD bytes. The bytes after it already belong to the frames.
class HeadReader {
public:
    // Takes the next bytes read; false once the head has grown beyond the bound without ending.
    bool feed(std::span<std::uint8_t const> bytes);
    bool complete() const { return m_end != std::string::npos; }
    // Once complete: the head without its blank line, and what came after it.
    std::string_view head() const { return std::string_view(m_bytes).substr(0, m_end); }
    std::span<std::uint8_t const> rest() const
    {
        return { reinterpret_cast<std::uint8_t const*>(m_bytes.data()) + m_end + 4, m_bytes.size() - m_end - 4 };
    }

private:
    std::string m_bytes;
    std::size_t m_end = std::string::npos;
};

}
