// Method: a remote function in the form the Service runs it, and the
// adapter that makes one from an ordinary C++ callable.
//
// Running a call has two stages. Decoding turns the call's arguments into
// the function's parameter types; it runs for every call of a request
// before any call runs, because an argument that does not convert fails the
// whole request. Invoking then runs the function and reports its result
// once through a completion callback, which lets a call (a push poll) finish
// later without holding a thread.
//
// MakeMethod(fn) accepts any callable with a fixed signature (function
// pointer, lambda, std::function). Parameters are decoded with FromValue
// (missing arguments take their type's default, extra ones are ignored); a
// last parameter of type base::Context receives the call's context instead.
// Parameters are taken by value or by const reference. The result becomes
// the reply value:
//   void                         null
//   base::Error                  an error reply when set, else null
//   std::tuple<...> / std::pair  a trailing base::Error is removed first (an
//                                error reply when set); then no element is
//                                null, one element is that value unwrapped,
//                                two or more are one list
//   anything else                ToValue(result)
// An exception thrown by the function becomes an error reply with its text.
//
// Thread-safety: a Method may be decoded and invoked from several threads at
// once when the wrapped callable allows it.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "hprose/convert.h"
#include "hprose/value.h"
#include "base/context.h"
#include "base/error.h"

namespace velmor::hprose {

// The outcome of one call: a result value, or an error text for an "E" reply.
struct CallResult {
  Value value;
  base::Error error;
};

// Reports a call's outcome; call it exactly once.
using Completion = std::function<void(CallResult)>;
// A call whose arguments are decoded, ready to run.
using Invocation = std::function<void(const base::Context& ctx, Completion done)>;
// Decodes one call's arguments; an error fails the whole request.
using Method = std::function<std::pair<Invocation, base::Error>(std::vector<Value> args)>;

namespace detail {

template <typename T>
struct FnTraits : FnTraits<decltype(&T::operator())> {};
template <typename R, typename... A>
struct FnTraits<R (*)(A...)> {
  using Result = R;
  using Params = std::tuple<std::remove_cvref_t<A>...>;
};
template <typename R, typename... A>
struct FnTraits<R(A...)> : FnTraits<R (*)(A...)> {};
template <typename C, typename R, typename... A>
struct FnTraits<R (C::*)(A...)> : FnTraits<R (*)(A...)> {};
template <typename C, typename R, typename... A>
struct FnTraits<R (C::*)(A...) const> : FnTraits<R (*)(A...)> {};
template <typename C, typename R, typename... A>
struct FnTraits<R (C::*)(A...) noexcept> : FnTraits<R (*)(A...)> {};
template <typename C, typename R, typename... A>
struct FnTraits<R (C::*)(A...) const noexcept> : FnTraits<R (*)(A...)> {};

// True when the last parameter is the call's context.
template <typename Params>
constexpr bool TakesContext() {
  constexpr std::size_t n = std::tuple_size_v<Params>;
  if constexpr (n == 0) {
    return false;
  } else {
    return std::is_same_v<std::tuple_element_t<n - 1, Params>, base::Context>;
  }
}

template <typename Params, std::size_t... I>
base::Error DecodeArgs(const std::vector<Value>& args, Params& out, std::index_sequence<I...>) {
  base::Error err;
  [[maybe_unused]] auto one = [&](const Value* arg, auto& slot) {
    if (!err && arg) err = FromValue(*arg, slot);
  };
  (one(I < args.size() ? &args[I] : nullptr, std::get<I>(out)), ...);
  return err;
}

template <typename Tuple, std::size_t... I>
Value ResultsToValue(const Tuple& t, std::index_sequence<I...>) {
  if constexpr (sizeof...(I) == 0) {
    return Value();
  } else if constexpr (sizeof...(I) == 1) {
    return ToValue(std::get<I...>(t));
  } else {
    return Value::NewList({ToValue(std::get<I>(t))...});
  }
}

template <typename R>
CallResult ToCallResult(const R& r) {
  if constexpr (std::is_same_v<R, base::Error>) {
    return CallResult{Value(), r};
  } else if constexpr (IsTuple<R>::value || IsPair<R>::value) {
    constexpr std::size_t n = std::tuple_size_v<R>;
    if constexpr (n > 0 && std::is_same_v<std::tuple_element_t<n - 1, R>, base::Error>) {
      const base::Error& err = std::get<n - 1>(r);
      if (err) return CallResult{Value(), err};
      return CallResult{ResultsToValue(r, std::make_index_sequence<n - 1>{}), {}};
    } else {
      return CallResult{ResultsToValue(r, std::make_index_sequence<n>{}), {}};
    }
  } else {
    return CallResult{ToValue(r), {}};
  }
}

}  // namespace detail

// Wraps `fn` as a Method (see the top of this header).
template <typename F>
Method MakeMethod(F fn) {
  using Traits = detail::FnTraits<std::remove_cvref_t<F>>;
  using Result = typename Traits::Result;
  using AllParams = typename Traits::Params;
  constexpr bool kTakesContext = detail::TakesContext<AllParams>();
  constexpr std::size_t kDecoded = std::tuple_size_v<AllParams> - (kTakesContext ? 1 : 0);
  using Decoded = decltype([]<std::size_t... I>(std::index_sequence<I...>) {
    return std::tuple<std::tuple_element_t<I, AllParams>...>{};
  }(std::make_index_sequence<kDecoded>{}));

  auto shared = std::make_shared<F>(std::move(fn));
  return [shared](std::vector<Value> args) -> std::pair<Invocation, base::Error> {
    Decoded params{};
    if (base::Error err = detail::DecodeArgs(args, params, std::make_index_sequence<kDecoded>{})) {
      return {Invocation(), err};
    }
    Invocation invoke = [shared, params = std::move(params)](const base::Context& ctx,
                                                             Completion done) mutable {
      CallResult result;
      try {
        auto call = [&](auto&&... a) -> decltype(auto) {
          if constexpr (kTakesContext) {
            return (*shared)(std::move(a)..., ctx);
          } else {
            return (*shared)(std::move(a)...);
          }
        };
        if constexpr (std::is_void_v<Result>) {
          std::apply(call, params);
        } else {
          result = detail::ToCallResult(std::apply(call, params));
        }
      } catch (const std::exception& e) {
        result = CallResult{Value(), base::Error(e.what()[0] ? e.what() : "exception")};
      } catch (...) {
        result = CallResult{Value(), base::Error("unknown exception")};
      }
      done(std::move(result));
    };
    return {std::move(invoke), base::Error()};
  };
}

}  // namespace velmor::hprose
