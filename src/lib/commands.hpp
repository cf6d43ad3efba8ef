// The command dispatcher: the page's 76 application commands by name. Each name is matched exactly
// (byte for byte, no trimming, no case folding); its arguments are taken by the strict rules of
// `lib/args.hpp`; a synchronous command runs at once on the calling thread, an asynchronous one as
// a task of its own on the run time, which takes its arguments inside the task.
//
//   builder.commands(lib::command_handler);
//
// A reply is the JSON of the body's result (null for none), a text the body wrote itself
// (`JsonText`), or the body's error: a sentence, or the owning subsystem's error object.
#pragma once

#include "shell/registry.hpp"
#include "shell/shell.hpp"

#include <asio/any_io_executor.hpp>

#include <map>
#include <span>
#include <string>
#include <string_view>

namespace lib {

// A reply whose JSON text the body wrote itself; it reaches the page unchanged.
struct JsonText {
    std::string text;
};

// The whole payload of a call with its headers, for a body that reads the request as it is.
struct RawCall {
    shell::Payload payload;
    std::map<std::string, std::string> headers;
};

// The shell's command handler; called on the main thread. Answers true when the name is one of the
// application's commands (the call is then answered exactly once, possibly later); answers false,
// leaving the call untouched, for any other name.
bool command_handler(shell::Call&& call);

// The same, with the shared objects taken from `registry` and asynchronous commands started on
// `executor`. `registry` must outlive every task started. The calling thread is the one that
// synchronous commands run on.
bool dispatch(shell::Call&& call, shell::Registry const& registry, asio::any_io_executor const& executor);

// The names of the application's commands, in ascending byte order.
std::span<std::string_view const> command_names();

}
