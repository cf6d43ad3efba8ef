// The bodies of the page's three telemetry commands; synchronous, on the main thread.
#pragma once

#include "lib/commands.hpp"

#include <expected>
#include <optional>
#include <string>

namespace telemetry {

// The status, as its JSON text with the keys in order.
lib::JsonText telemetry_status();

// Replaces the given choices; fails with "saving telemetry.json: …" and changes nothing then.
std::expected<lib::JsonText, std::string> telemetry_set(std::optional<bool> crash_reports, std::optional<bool> usage);

// Never fails: without a running client, or with crash reports off, the report is dropped.
void telemetry_report_error(std::string name, std::string message, std::optional<std::string> stack, bool handled);

}
