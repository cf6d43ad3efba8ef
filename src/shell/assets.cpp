/*
 * Answers the web view's requests for the app's own files on a custom URI scheme, from compressed
 * assets held in memory. A request is looked up by path, decompressed, checked against the
 * recorded size and sent back with its headers. A missing asset ends in 404 and a damaged one in
 * 500. The scheme must be registered on the web context before a page can load through it.
 */
#include "shell/detail/core.hpp"

#include "logging/log.hpp"

#include <brotli/decode.h>

namespace shell {

namespace {

auto const LOG = logging::target("shell");

// "//a/b.js" is looked up as "a/b.js", and "/" as "index.html". The result points into the span,
// so it lives only as long as the assets do.
Asset const* find_asset(std::span<Asset const> assets, std::string_view path)
{
    while (path.starts_with('/'))
        path.remove_prefix(1);
    if (path.empty())
        path = "index.html";
    for (auto const& asset : assets)
        if (asset.path == path)
            return &asset;
    return nullptr;
}

void finish_with(WebKitURISchemeRequest* request, int status, std::string body, std::string_view mime,
    std::string const* csp)
{
    auto* bytes = g_bytes_new(body.data(), body.size());
    g_autoptr(GInputStream) stream = g_memory_input_stream_new_from_bytes(bytes);
    // The stream keeps its own reference to the bytes.
    g_bytes_unref(bytes);
    g_autoptr(WebKitURISchemeResponse) response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
    webkit_uri_scheme_response_set_status(response, status, nullptr);
    auto content_type = std::string(mime);
    if (mime.starts_with("text/") || mime == "application/json")
        content_type += "; charset=utf-8";
    webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
    auto* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", content_type.c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    if (csp)
        soup_message_headers_append(headers, "Content-Security-Policy", csp->c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
}

void on_asset_request(WebKitURISchemeRequest* request, gpointer data)
{
    auto* core = static_cast<AppCore*>(data);
    char const* path = webkit_uri_scheme_request_get_path(request);
    auto const* asset = find_asset(core->context.assets, path ? path : "");
    if (!asset) {
        LOG->warn("asset not found: {}", path ? path : "");
        finish_with(request, 404, "Not found", "text/plain", nullptr);
        return;
    }
    auto raw = decompress_asset(*asset);
    // A failed decompression comes back as an empty string, which this size check turns into the
    // 500 reply.
    if (raw.size() != asset->raw_size) {
        LOG->error("asset {} is damaged", asset->path);
        finish_with(request, 500, "Damaged asset", "text/plain", nullptr);
        return;
    }
    bool html = asset->mime == "text/html";
    finish_with(request, 200, std::move(raw), asset->mime, html ? &core->context.content_security_policy : nullptr);
}

}

std::string decompress_asset(Asset const& asset)
{
    std::string out(asset.raw_size, '\0');
    size_t size = out.size();
    // `size` carries the buffer's capacity in and the decoded length out, so data longer than
    // raw_size fails instead of overrunning.
    auto result = BrotliDecoderDecompress(asset.compressed.size(), asset.compressed.data(), &size,
        reinterpret_cast<uint8_t*>(out.data()));
    if (result != BROTLI_DECODER_RESULT_SUCCESS || size != asset.raw_size)
        return {};
    return out;
}

bool is_app_url(std::string_view url)
{
    std::string_view origin = APP_ORIGIN;
    // The origin must be followed by nothing or "/", so a longer host that merely begins with the
    // same text does not match.
    return url.starts_with(origin) && (url.size() == origin.size() || url[origin.size()] == '/');
}

void register_asset_scheme(AppCore& core)
{
    // The scheme keeps a bare pointer to the core, which must therefore outlive its requests.
    webkit_web_context_register_uri_scheme(core.web_context, APP_SCHEME, on_asset_request, &core, nullptr);
    auto* security = webkit_web_context_get_security_manager(core.web_context);
    webkit_security_manager_register_uri_scheme_as_secure(security, APP_SCHEME);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, APP_SCHEME);
}

}
