// Early return of the error held by a std::expected: `auto v = GW_TRY(f());` in a function,
// `GW_CO_TRY` in a coroutine. Both are GCC statement expressions.
#pragma once

#include <expected>
#include <utility>

#define GW_TRY(expr)                                                   \
    ({                                                                 \
        auto&& gw_try_result_ = (expr);                                \
        if (!gw_try_result_.has_value())                               \
            return std::unexpected(std::move(gw_try_result_).error()); \
        std::move(gw_try_result_).value();                             \
    })

#define GW_CO_TRY(expr)                                                   \
    ({                                                                    \
        auto&& gw_try_result_ = (expr);                                   \
        if (!gw_try_result_.has_value())                                  \
            co_return std::unexpected(std::move(gw_try_result_).error()); \
        std::move(gw_try_result_).value();                                \
    })
