#pragma once

// Lending for the length of one call: a memory that hands out what it holds by reference rather than
// by a counted copy calls the borrower's function with it, so the reference cannot outlive the call.
// A function that returns an awaitable would run its body (or its awaiter's) after the call returned,
// with the reference gone: such a function is refused when it is compiled.

#include <concepts>
#include <type_traits>

namespace quennet::runtime {

// A result that its caller awaits: work that runs after the call returned.
// clang-format off
template <class Result>
concept Awaitable = requires(std::remove_cvref_t<Result>& result) { result.await_ready(); } ||
                    requires(std::remove_cvref_t<Result>& result) { result.operator co_await(); } ||
                    requires(std::remove_cvref_t<Result>& result) { operator co_await(result); };
// clang-format on

// A function done with what it is handed (`Args`) when it returns: its result is no awaitable.
template <class Use, class... Args>
concept SynchronousUse = std::invocable<Use, Args...> && !Awaitable<std::invoke_result_t<Use, Args...>>;

}  // namespace quennet::runtime
