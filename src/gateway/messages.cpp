/*
 * Builds the event's JSON text by appending piece by piece to the caller's buffer, whose earlier
 * content stays, and hands sinks payloads that own copies of both names.
 */
#include "gateway/messages.hpp"

#include "gateway/detail/json_text.hpp"

namespace gateway {

void GwEventPayload::append_json(std::string& out) const
{
    out += "{\"host_id\":";
    detail::append_json_string(out, host_id);
    out += ",\"method\":";
    detail::append_json_string(out, method);
    out += ",\"params\":";
    detail::append_json(out, params);
    out += '}';
}

void emit_gw_event(EventSink& sink, std::string_view host_id, std::string_view method, nlohmann::json params)
{
    sink.emit(GwEventPayload { std::string(host_id), std::string(method), std::move(params) });
}

}
