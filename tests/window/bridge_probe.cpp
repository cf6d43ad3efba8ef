// The real program with one more plugin, "bridge-probe", whose command `stream` {channel, count}
// sends `count` numbered messages {"n": 0, 1, ...} on the page's channel from the run time and then
// answers null, `send` {channel, texts, hex?} sends each text on the channel as it stands,
// `snapshot` {channel, items} sends one message of `items` entries shaped like a chat's, `noop_rt`
// answers null from the run time, and `blob` {size} answers with a JSON string of `size` letters.
// The program also serves a 1 MiB asset "bench/blob.txt" beside the page's own. Only the main page
// may call the probe; every other grant is the program's own.
#include "lib/app_config.hpp"
#include "lib/args.hpp"
#include "lib/permissions.hpp"
#include "lib/run.hpp"
#include "rt/runtime.hpp"

#include <asio/post.hpp>
#include <brotli/encode.h>

namespace {

constexpr std::string_view PROBE_PREFIX = "plugin:bridge-probe|";

class ProbeAccess final : public shell::AccessControl {
public:
    explicit ProbeAccess(std::shared_ptr<AccessControl const> tables) : m_tables(std::move(tables)) { }

    std::optional<std::vector<Scope>> check(std::string_view command, Caller const& caller) const override
    {
        if (command.starts_with(PROBE_PREFIX))
            return caller.local && caller.webview_label == "main" ? std::optional(std::vector<Scope> {}) : std::nullopt;
        return m_tables->check(command, caller);
    }

private:
    std::shared_ptr<AccessControl const> m_tables;
};

std::string from_hex(std::string_view hex)
{
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    return bytes;
}

// A message shaped like a chat's snapshot: `items` entries of about 200 bytes each.
std::string snapshot_text(uint32_t items)
{
    std::string text = R"({"items":[)";
    for (uint32_t i = 0; i < items; ++i) {
        if (i > 0)
            text += ',';
        auto n = std::to_string(i);
        text += R"({"item_id":"i)" + n + R"(","payload":{"type":"agent_message","content":[{"type":"text","text":"Answer )"
            + n + R"(. The agent traced the failure to the cache layer.\n\n- a \"point\""}]},"started_at_ms":)" + n + "}";
    }
    return text + "]}";
}

class Probe final : public shell::Plugin {
public:
    std::string_view name() const override { return "bridge-probe"; }

    bool handle(std::string_view command, shell::Call&& call) override
    {
        if (command == "blob") {
            lib::args::Source source {"blob", call.payload};
            auto size = lib::args::required<uint32_t>(source, "size");
            if (!size)
                return call.reply.err_text(size.error()), true;
            call.reply.ok_text("\"" + std::string(*size, 'x') + "\"");
            return true;
        }
        if (command == "noop_rt") {
            asio::post(rt::executor(), [reply = std::move(call.reply)]() mutable { reply.ok(nullptr); });
            return true;
        }
        if (command != "stream" && command != "send" && command != "snapshot")
            return false;
        lib::args::Source source {command, call.payload};
        auto id = lib::args::channel_id(source, "channel");
        if (!id)
            return call.reply.err_text(id.error()), true;
        if (command == "send") {
            auto texts = lib::args::required<std::vector<std::string>>(source, "texts");
            if (!texts)
                return call.reply.err_text(texts.error()), true;
            // With `hex`, each text is the hex of its bytes, so that bytes a JSON string cannot carry
            // (a NUL, bytes that are not UTF-8) can be sent as a gateway might.
            auto hex = lib::args::optional<bool>(source, "hex");
            if (!hex)
                return call.reply.err_text(hex.error()), true;
            auto channel = call.channel(*id);
            for (auto& text : *texts)
                channel.send_json_text(hex->value_or(false) ? from_hex(text) : std::move(text));
            return call.reply.ok(nullptr), true;
        }
        if (command == "snapshot") {
            auto items = lib::args::required<uint32_t>(source, "items");
            if (!items)
                return call.reply.err_text(items.error()), true;
            call.channel(*id).send_json_text(snapshot_text(*items));
            return call.reply.ok(nullptr), true;
        }
        auto count = lib::args::required<uint32_t>(source, "count");
        if (!count)
            return call.reply.err_text(count.error()), true;
        // From a worker of the run time, as the program's own streams send.
        asio::post(rt::executor(), [channel = call.channel(*id), n = *count, reply = std::move(call.reply)]() mutable {
            for (uint32_t i = 0; i < n; ++i)
                channel.send_json({{"n", i}});
            reply.ok(nullptr);
        });
        return true;
    }
};

// The page's own assets and one more of 1 MiB, so that a fetch of it can be set against a reply.
std::vector<shell::Asset> const& assets_with_blob(std::span<shell::Asset const> page)
{
    static std::string const raw(1 << 20, 'x');
    static std::string const packed = [] {
        std::string out(BrotliEncoderMaxCompressedSize(raw.size()), '\0');
        size_t size = out.size();
        BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, raw.size(),
            reinterpret_cast<uint8_t const*>(raw.data()), &size, reinterpret_cast<uint8_t*>(out.data()));
        out.resize(size);
        return out;
    }();
    static std::vector<shell::Asset> const table = [&] {
        std::vector<shell::Asset> out(page.begin(), page.end());
        out.push_back({"bench/blob.txt",
            std::span<uint8_t const>(reinterpret_cast<uint8_t const*>(packed.data()), packed.size()), raw.size(),
            "text/plain"});
        return out;
    }();
    return table;
}

}

int main(int argc, char** argv)
{
    std::vector<std::unique_ptr<shell::Plugin>> extra;
    extra.push_back(std::make_unique<Probe>());
    return lib::run(argc, argv,
        [] {
            auto context = app_config::generated_context();
            if (context) {
                context->access = std::make_shared<ProbeAccess>(context->access);
                context->assets = assets_with_blob(context->assets);
            }
            return context;
        },
        std::move(extra));
}
