// The gateway client's line reader over a stream cut into arbitrary pieces, and each line taken as
// the connection takes it: trimmed, read strictly, then sorted into a notification (a string
// "method"), a response (a non-negative integer "id", with "error" or "result") or neither. The
// connection's own sorting is private to its actor, so the same steps are taken here on the value.
// The first input byte sets the sizes of the pieces the stream arrives in.
#include "fuzz_support.hpp"

#include "gateway/detail/line_reader.hpp"
#include "json/strict.hpp"

#include <algorithm>
#include <memory>

namespace {

class Pieces : public gateway::ByteReader {
public:
    Pieces(std::string_view bytes, std::size_t piece) : m_bytes(bytes), m_piece(piece) { }

    void async_read_some(std::span<char> into, gateway::IoHandler done) override { done(read_now(into)); }
    gateway::IoResult read_now(std::span<char> into) override
    {
        if (m_bytes.empty())
            return { asio::error::eof, 0 };
        auto n = std::min({ into.size(), m_piece, m_bytes.size() });
        std::copy_n(m_bytes.data(), n, into.data());
        m_bytes.remove_prefix(n);
        return { {}, n };
    }
    void cancel() override { }
    void close() override { }

private:
    std::string_view m_bytes;
    std::size_t m_piece;
};

nlohmann::json const* member(nlohmann::json const& object, std::string_view key)
{
    if (!object.is_object())
        return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

void classify(nlohmann::json const& value)
{
    if (!value.is_object() || value.empty())
        return;
    if (auto const* method = member(value, "method"); method && method->is_string()) {
        if (auto const* params = member(value, "params"))
            (void)member(*params, "subscription_id");
        return;
    }
    auto const* id = member(value, "id");
    if (!id || !(id->is_number_unsigned() || (id->is_number_integer() && id->get<std::int64_t>() >= 0)))
        return;
    if (auto const* error = member(value, "error")) {
        if (auto const* code = member(*error, "code"); code && code->is_number_integer())
            (void)code->get<std::int64_t>();
        if (auto const* message = member(*error, "message"); message && message->is_string())
            (void)message->get_ref<std::string const&>();
    }
}

}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    if (size == 0)
        return 0;
    std::size_t const piece = 1 + data[0] % 97;
    auto stream = fuzz::text_of(data + 1, size - 1);
    // A small bound, so that lines over it are met.
    gateway::detail::LineReader lines(std::make_unique<Pieces>(stream, piece), 512);
    std::size_t taken = 0;
    for (int step = 0; step < 100000; ++step) {
        if (!lines.ready() && !lines.fill_now())
            fuzz::broken("a reader that always has bytes or the end left nothing to take");
        auto next = lines.take();
        FUZZ_CHECK(next.has_value(), "ready without a line");
        using Kind = gateway::detail::LineReader::Next::Kind;
        if (next->kind == Kind::too_long) {
            // Skipped unkept: only its start is given, and the stream goes on after it.
            FUZZ_CHECK(next->bytes > 512, "a line within the bound skipped");
            FUZZ_CHECK(next->text.size() <= gateway::detail::SKIPPED_LINE_START_BYTES, "more than the start of a skipped line");
            taken += next->bytes + 1;
            FUZZ_CHECK(taken <= stream.size() + 1, "more bytes out than in");
            continue;
        }
        if (next->kind != Kind::line)
            return 0;
        FUZZ_CHECK(next->text.size() <= 512, "a line over the bound");
        FUZZ_CHECK(next->text.find('\n') == std::string_view::npos, "a line holding a newline");
        FUZZ_CHECK(gateway::detail::valid_utf8(next->text), "a line that is not UTF-8");
        taken += next->text.size() + 1;
        FUZZ_CHECK(taken <= stream.size() + 1, "more bytes out than in");
        auto text = gateway::detail::trim(next->text);
        if (text.empty())
            continue;
        if (auto parsed = json::parse_strict(text))
            classify(*parsed);
    }
    fuzz::broken("the lines did not end");
}
