// Error propagation for std::expected: `auto v = TRY(f());` returns f's error from the enclosing
// function, `CO_TRY` does the same from a coroutine with co_return. Both are GCC statement
// expressions, so they may stand wherever an expression may.
#pragma once

#include <expected>
#include <utility>

#define TRY(expr)                                                   \
    ({                                                              \
        auto&& _try_result = (expr);                                \
        if (!_try_result.has_value())                               \
            return std::unexpected(std::move(_try_result).error()); \
        std::move(_try_result).value();                             \
    })

#define CO_TRY(expr)                                                   \
    ({                                                                 \
        auto&& _try_result = (expr);                                   \
        if (!_try_result.has_value())                                  \
            co_return std::unexpected(std::move(_try_result).error()); \
        std::move(_try_result).value();                                \
    })
