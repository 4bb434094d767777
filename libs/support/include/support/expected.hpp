// The project's one result type: a value or an error, never both.
//
// g++ 12 has std::expected without its monadic members and emscripten's libc++ 14 has none at
// all, so the portable core uses this small type on both toolchains. Construct an error with
// `support::unexpected(e)`; test with `if (!r)` or `r.has_value()`.
#pragma once

#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

namespace support {

template <typename E>
class Unexpected {
 public:
  explicit Unexpected(E error) : error_(std::move(error)) {}
  E& error() & { return error_; }
  const E& error() const& { return error_; }
  E&& error() && { return std::move(error_); }

 private:
  E error_;
};

template <typename E>
Unexpected<std::decay_t<E>> unexpected(E&& error) {
  return Unexpected<std::decay_t<E>>(std::forward<E>(error));
}

template <typename T, typename E>
class [[nodiscard]] Expected {
 public:
  using value_type = T;
  using error_type = E;

  Expected()
    requires std::is_default_constructible_v<T>
      : storage_(std::in_place_index<0>) {}
  template <typename U = T>
    requires(std::is_constructible_v<T, U &&> &&
             !std::is_same_v<std::decay_t<U>, Expected> &&
             !std::is_same_v<std::decay_t<U>, Unexpected<E>>)
  Expected(U&& value) : storage_(std::in_place_index<0>, std::forward<U>(value)) {}
  template <typename G>
    requires std::is_constructible_v<E, G>
  Expected(Unexpected<G> error) : storage_(std::in_place_index<1>, std::move(error).error()) {}

  bool has_value() const { return storage_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  T& value() & { assert(has_value()); return *std::get_if<0>(&storage_); }
  const T& value() const& { assert(has_value()); return *std::get_if<0>(&storage_); }
  T&& value() && { assert(has_value()); return std::move(*std::get_if<0>(&storage_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & { assert(!has_value()); return *std::get_if<1>(&storage_); }
  const E& error() const& { assert(!has_value()); return *std::get_if<1>(&storage_); }
  E&& error() && { assert(!has_value()); return std::move(*std::get_if<1>(&storage_)); }

  template <typename U>
  T value_or(U&& fallback) const& {
    return has_value() ? value() : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  std::variant<T, E> storage_;
};

// Expected<void, E>: success carries nothing.
template <typename E>
class [[nodiscard]] Expected<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Expected() = default;
  template <typename G>
    requires std::is_constructible_v<E, G>
  Expected(Unexpected<G> error) : error_(std::move(error).error()), failed_(true) {}

  bool has_value() const { return !failed_; }
  explicit operator bool() const { return has_value(); }
  void value() const { assert(has_value()); }

  E& error() & { assert(failed_); return error_; }
  const E& error() const& { assert(failed_); return error_; }
  E&& error() && { assert(failed_); return std::move(error_); }

 private:
  E error_{};
  bool failed_ = false;
};

}  // namespace support

// Error propagation in one line, in the style of LevelDB's status returns.
//
//   auto rows = read_rows(db);
//   SUPPORT_RETURN_IF_ERROR(rows);          // passes rows' error up unchanged
//   use(*rows);
//
// The caller's error type must be constructible from the callee's; a boundary that changes the
// error type converts explicitly instead. Inside a coroutine use SUPPORT_CO_RETURN_IF_ERROR.
#define SUPPORT_RETURN_IF_ERROR(result)                          \
  do {                                                           \
    if (!(result)) return ::support::unexpected(std::move(result).error()); \
  } while (false)

#define SUPPORT_CO_RETURN_IF_ERROR(result)                          \
  do {                                                              \
    if (!(result)) co_return ::support::unexpected(std::move(result).error()); \
  } while (false)
