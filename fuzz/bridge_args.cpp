// The bridge's argument reading: a page's payload (JSON text, or raw bytes when the first input
// byte is odd) read for arguments of every type the commands ask for. A failure is one text that
// names the key and the command.
#include "fuzz_support.hpp"

#include "json/strict.hpp"
#include "lib/args.hpp"

namespace {

template <class T>
void read_all(lib::args::Source const& source)
{
    for (auto key : { "a", "id", "cols", "" }) {
        if (auto value = lib::args::required<T>(source, key); !value)
            FUZZ_CHECK(value.error().find("for command `fuzz`") != std::string::npos, value.error());
        (void)lib::args::optional<T>(source, key);
    }
}

}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    if (size == 0)
        return 0;
    auto text = fuzz::text_of(data + 1, size - 1);
    shell::Payload payload;
    if (data[0] & 1) {
        payload = shell::RawBody { std::string(text) };
    } else {
        auto parsed = json::parse_strict(text, 32);
        if (!parsed)
            return 0;
        payload = std::move(*parsed);
    }
    lib::args::Source source { "fuzz", payload };
    read_all<std::string>(source);
    read_all<bool>(source);
    read_all<std::uint16_t>(source);
    read_all<std::uint32_t>(source);
    read_all<std::int32_t>(source);
    read_all<std::uint64_t>(source);
    read_all<nlohmann::json>(source);
    read_all<std::vector<std::string>>(source);
    read_all<std::vector<std::uint32_t>>(source);
    (void)lib::args::channel_id(source, "a");
    (void)lib::args::channel_id(source, "id");
    if (auto const* value = std::get_if<nlohmann::json>(&payload)) {
        (void)lib::args::describe(*value);
        if (value->is_object()) {
            (void)lib::args::field<std::string>(*value, "a");
            (void)lib::args::optional_field<std::uint64_t>(*value, "id");
        }
    }
    return 0;
}
