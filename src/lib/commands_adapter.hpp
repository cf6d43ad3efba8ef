// How one row of the command table becomes an adapter: the row names what the command takes (the
// application handle, shared objects, page arguments, a channel, the raw call) in the order they are
// taken, and the body that runs with them. The first thing that cannot be taken ends the call with
// its error; the body does not run.
//
//   sync<"host_list", builtin::host_list>(),
//   async<"ports_claim", ports::claim, Shared<"ports", ports::PortForwards>, Arg<"port", uint16_t>,
//       Arg<"pid", int32_t>>(),
//
// A synchronous body returns its result; an asynchronous body is a coroutine on the run time,
// `asio::awaitable<R>` (`async_on` names the context of the run time it runs on). R is a value
// written as JSON (a record with `to_json`), `JsonText`, void, or `std::expected` of those with
// an error that is a sentence or a JSON error object. A shared object reaches the body as
// `std::shared_ptr<T>` or as `T&`; a body of another shape is wired in with a small captureless
// lambda in its row.
#pragma once

#include "lib/args.hpp"
#include "lib/commands.hpp"
#include "rt/spawn.hpp"

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

namespace lib::commands {

// A name fixed at compile time: a command's name, a page key or a parameter name.
template<size_t N>
struct Name {
    char text[N] {};
    constexpr Name(char const (&s)[N]) { std::copy_n(s, N, text); }
    constexpr std::string_view view() const { return {text, N - 1}; }
};

// What an adapter takes its arguments from.
struct Taking {
    std::string_view command;
    shell::Call& call;
    shell::Registry const& registry;

    args::Source source() const { return {command, call.payload}; }
};

// The application handle; cannot fail.
struct App {
    using type = shell::AppHandle;
    static std::expected<type, std::string> take(Taking const& t) { return t.call.app(); }
};

// A shared object as a body receives it: as `std::shared_ptr<T>`, or as `T&`, which the call keeps
// alive until the body has ended.
template<typename T>
struct Held {
    std::shared_ptr<T> object;
    operator std::shared_ptr<T>() const { return object; }
    operator T&() const { return *object; }
};

// A shared object of the shell's registry, declared under `Param`.
template<Name Param, typename T>
struct Shared {
    using type = Held<T>;
    static std::expected<type, std::string> take(Taking const& t)
    {
        if (auto object = t.registry.template find<T>())
            return Held<T> {std::move(object)};
        return std::unexpected(fmt::format("command {} needs the shared object `{}`, which is not registered",
            t.command, Param.view()));
    }
};

// A required page argument under `Key`.
template<Name Key, typename T>
struct Arg {
    using type = T;
    static std::expected<type, std::string> take(Taking const& t) { return args::required<T>(t.source(), Key.view()); }
};

// An optional page argument under `Key`.
template<Name Key, typename T>
struct Opt {
    using type = std::optional<T>;
    static std::expected<type, std::string> take(Taking const& t) { return args::optional<T>(t.source(), Key.view()); }
};

// A channel the page opened, referenced under `Key`.
template<Name Key>
struct ChannelOf {
    using type = shell::Channel;
    static std::expected<type, std::string> take(Taking const& t)
    {
        auto id = args::channel_id(t.source(), Key.view());
        if (!id)
            return std::unexpected(std::move(id.error()));
        return t.call.channel(*id);
    }
};

// The payload and the headers as they are; nothing is looked up or refused.
struct Raw {
    using type = RawCall;
    static std::expected<type, std::string> take(Taking const& t)
    {
        return RawCall {std::move(t.call.payload), std::move(t.call.headers)};
    }
};

// Takes every argument in order; stops at the first that fails.
template<typename... Takes>
std::expected<std::tuple<typename Takes::type...>, std::string> take_all(Taking const& taking)
{
    std::tuple<std::optional<typename Takes::type>...> slots;
    std::string error;
    auto all = [&]<size_t... I>(std::index_sequence<I...>) {
        [[maybe_unused]] auto one = [&]<size_t J>(std::integral_constant<size_t, J>) {
            using Take = std::tuple_element_t<J, std::tuple<Takes...>>;
            auto taken = Take::take(taking);
            if (!taken) {
                error = std::move(taken.error());
                return false;
            }
            std::get<J>(slots).emplace(std::move(*taken));
            return true;
        };
        return (one(std::integral_constant<size_t, I> {}) && ...);
    };
    if (!all(std::index_sequence_for<Takes...> {}))
        return std::unexpected(std::move(error));
    return std::apply([](auto&... slot) { return std::tuple<typename Takes::type...>(std::move(*slot)...); }, slots);
}

template<typename T>
struct IsExpected : std::false_type { };
template<typename T, typename E>
struct IsExpected<std::expected<T, E>> : std::true_type { };

template<typename T>
void answer_value(shell::Reply& reply, T&& value)
{
    using V = std::remove_cvref_t<T>;
    if constexpr (std::is_same_v<V, JsonText>)
        reply.ok_text(std::move(value.text));
    else
        reply.ok(nlohmann::json(std::forward<T>(value)));
}

template<typename E>
void answer_error(shell::Reply& reply, E&& error)
{
    if constexpr (std::is_convertible_v<E const&, std::string_view>)
        reply.err_text(std::string_view(error));
    else
        reply.err(nlohmann::json(std::forward<E>(error)));
}

// Writes a body's result as the reply. A result that cannot be turned into JSON becomes an error
// text with the reason, so that the page's call never hangs on it.
template<typename R>
void answer(shell::Reply& reply, R&& result)
{
    try {
        using V = std::remove_cvref_t<R>;
        if constexpr (IsExpected<V>::value) {
            if (!result)
                answer_error(reply, std::move(result).error());
            else if constexpr (std::is_void_v<typename V::value_type>)
                reply.ok(nullptr);
            else
                answer_value(reply, std::move(*result));
        } else {
            answer_value(reply, std::forward<R>(result));
        }
    } catch (std::exception const& e) {
        reply.err_text(fmt::format("cannot write the reply: {}", e.what()));
    }
}

using Adapter = bool (*)(shell::Call&&, shell::Registry const&, asio::any_io_executor const&);

enum class Mode {
    sync,
    async,
};

struct Row {
    std::string_view name;
    Adapter adapter;
    Mode mode;
};

// A body that throws is a bug in that body; the page's call gets an error and the process goes on.
// Logs the failure and answers the call with "Command {name} failed: {reason}".
void body_failed(shell::Reply& reply, std::string_view command, std::exception_ptr failure);

template<Name N, auto Body, typename... Takes>
bool run_sync(shell::Call&& incoming, shell::Registry const& registry, asio::any_io_executor const&)
{
    // The adapter owns the call from here; what is left of it goes when the adapter returns.
    shell::Call call = std::move(incoming);
    auto taken = take_all<Takes...>(Taking {N.view(), call, registry});
    if (!taken) {
        call.reply.err_text(taken.error());
        return true;
    }
    using R = decltype(std::apply(Body, std::move(*taken)));
    try {
        if constexpr (std::is_void_v<R>) {
            std::apply(Body, std::move(*taken));
            call.reply.ok(nullptr);
        } else {
            answer(call.reply, std::apply(Body, std::move(*taken)));
        }
    } catch (...) {
        body_failed(call.reply, N.view(), std::current_exception());
    }
    return true;
}

template<Name N, auto Body, typename Tuple>
asio::awaitable<void> run_body(shell::Reply& reply, Tuple taken)
{
    using R = typename decltype(std::apply(Body, std::move(taken)))::value_type;
    std::exception_ptr failure;
    try {
        if constexpr (std::is_void_v<R>) {
            co_await std::apply(Body, std::move(taken));
            reply.ok(nullptr);
        } else {
            answer(reply, co_await std::apply(Body, std::move(taken)));
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure)
        body_failed(reply, N.view(), failure);
}

// The task of a command that takes arguments: it owns the whole call, and takes them here, on the
// run time, never before it starts.
template<Name N, auto Body, typename... Takes>
asio::awaitable<void> task(shell::Call call, shell::Registry const* registry)
{
    auto taken = take_all<Takes...>(Taking {N.view(), call, *registry});
    if (!taken) {
        call.reply.err_text(taken.error());
        co_return;
    }
    co_await run_body<N, Body>(call.reply, std::move(*taken));
}

// The task of a command that takes nothing: it owns only the reply.
template<Name N, auto Body>
asio::awaitable<void> bare_task(shell::Reply reply)
{
    co_await run_body<N, Body>(reply, std::tuple<> {});
}

template<Name N, auto Body, typename... Takes>
bool run_async(shell::Call&& incoming, shell::Registry const& registry, asio::any_io_executor const& executor)
{
    if constexpr (sizeof...(Takes) == 0) {
        shell::Reply reply = std::move(incoming.reply);
        {
            // Nothing of the call is needed beyond its reply.
            shell::Call released = std::move(incoming);
        }
        asio::co_spawn(executor, bare_task<N, Body>(std::move(reply)), rt::log_failure("commands"));
    } else {
        asio::co_spawn(executor, task<N, Body, Takes...>(std::move(incoming), &registry), rt::log_failure("commands"));
    }
    return true;
}

// Where a row's task runs instead of the run time's shared pool: on the executor of the shared
// object `T`, for a body that does little but wait on that object (the run time when it is not
// registered).
template<typename T>
struct OnExecutorOf {
    static asio::any_io_executor pick(shell::Registry const& registry, asio::any_io_executor const& run_time)
    {
        if (auto object = registry.template find<T>())
            return object->executor();
        return run_time;
    }
};

template<Name N, auto Body, typename Where, typename... Takes>
bool run_async_on(shell::Call&& incoming, shell::Registry const& registry, asio::any_io_executor const& executor)
{
    return run_async<N, Body, Takes...>(std::move(incoming), registry, Where::pick(registry, executor));
}

template<Name N, auto Body, typename... Takes>
constexpr Row sync()
{
    return {N.view(), &run_sync<N, Body, Takes...>, Mode::sync};
}

template<Name N, auto Body, typename... Takes>
constexpr Row async()
{
    return {N.view(), &run_async<N, Body, Takes...>, Mode::async};
}

// An asynchronous row whose task runs where `Where` says.
template<Name N, auto Body, typename Where, typename... Takes>
constexpr Row async_on()
{
    return {N.view(), &run_async_on<N, Body, Where, Takes...>, Mode::async};
}

}
