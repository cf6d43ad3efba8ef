#include "shell/detail/recorder.hpp"

#include "logging/log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>

namespace shell::recording {

namespace {

auto const LOG = logging::target("shell");

// Past this the file stops growing: a long session must not fill the disk.
constexpr std::size_t MAX_BYTES = 64 * 1024 * 1024;

struct Recorder {
    std::mutex mutex;
    std::FILE* file = nullptr;
    std::size_t written = 0;
    bool full = false;
    // (web view, channel id) -> the command that opened the channel.
    std::map<std::pair<std::string, uint32_t>, std::string, std::less<>> channels;

    Recorder()
    {
        char const* path = std::getenv("KEST_RECORD_PAGE_MESSAGES");
        if (!path || !*path)
            return;
        // What the page receives can carry a session's secrets: the record is the user's alone.
        int const fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        file = fd < 0 ? nullptr : ::fdopen(fd, "w");
        if (fd >= 0 && !file)
            ::close(fd);
        if (!file)
            LOG->warn("cannot open the page message record {}", path);
    }

    void write(nlohmann::json const& line)
    {
        auto text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        text += '\n';
        if (full)
            return;
        if (written + text.size() > MAX_BYTES) {
            full = true;
            LOG->warn("the page message record is full, later messages are not recorded");
            return;
        }
        written += text.size();
        std::fwrite(text.data(), 1, text.size(), file);
        std::fflush(file);
    }
};

Recorder& recorder()
{
    static Recorder instance;
    return instance;
}

}

bool enabled() { return recorder().file != nullptr; }

std::string called(std::string_view webview, std::string_view name, nlohmann::json const& arguments)
{
    std::string recorded(name);
    if (!enabled() || !arguments.is_object())
        return recorded;
    if (auto method = arguments.find("method"); method != arguments.end() && method->is_string())
        recorded += " " + method->get<std::string>();
    auto& r = recorder();
    std::scoped_lock lock(r.mutex);
    for (auto const& [key, value] : arguments.items()) {
        if (!value.is_string())
            continue;
        if (auto id = parse_channel_reference(value.get_ref<std::string const&>()))
            r.channels[{ std::string(webview), *id }] = std::string(name);
    }
    return recorded;
}

void replied(std::string_view name, int status, std::string_view body, char const* mime)
{
    if (!enabled())
        return;
    nlohmann::json line { { "kind", "reply" }, { "name", name }, { "status", status } };
    if (mime && std::string_view(mime).starts_with("application/json"))
        line["text"] = body;
    else
        line["bytes"] = body.size();
    auto& r = recorder();
    std::scoped_lock lock(r.mutex);
    r.write(line);
}

void delivered(std::string_view webview, PageMessage const& message)
{
    if (!enabled())
        return;
    auto& r = recorder();
    std::scoped_lock lock(r.mutex);
    nlohmann::json line;
    switch (message.kind) {
    case PageMessage::Kind::channel:
    case PageMessage::Kind::bytes: {
        auto it = r.channels.find(std::pair { std::string(webview), message.channel });
        line = { { "kind", message.kind == PageMessage::Kind::channel ? "channel" : "bytes" },
            { "name", it == r.channels.end() ? std::string() : it->second }, { "channel", message.channel },
            { "text", message.text } };
        break;
    }
    case PageMessage::Kind::event:
        line = { { "kind", "event" }, { "name", message.name }, { "text", message.text } };
        break;
    }
    r.write(line);
}

}
