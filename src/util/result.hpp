#pragma once
// A value or one error. Every fallible public function returns this. The error's text is what
// the caller shows or logs, so it is never decorated on the way up unless a caller adds its own
// prefix on purpose; its kind is what a caller acts on, so nobody has to read the text for it.
#include <cassert>
#include <string>
#include <utility>
#include <variant>

namespace pelnira::util {

// What a failure means to code that acts on it. A kind exists only where some caller tells it
// apart; everything else is Other. Passing an error on with take_error() keeps its kind; a new
// text made from an old one is a new error, of whatever kind its maker gives it.
enum class ErrorKind {
  Other,
  // The service's API, by what came back.
  Network,       // nothing usable: "NetworkError: ..."
  Decode,        // a 2xx answer that could not be read: "DecodeError: ..."
  Unauthorized,  // status 401
  Server,        // status 500..599
  RetryLater,    // status 408 or 429: not now, rather than never
  Refused,       // any other status outside 200..299
  // This machine's facilities.
  NotFound,    // the registry holds no such key or value
  WaitFailed,  // a started process's exit status could not be read
  // Connecting a tunnel.
  DeviceNotInitialized,
  ServerNotFound,
  EnrollFailed,
  NoAppsEnabled,
  GameNotFound,
  Handshake,  // the WireGuard handshake did not complete
};

struct Error {
  Error() = default;
  explicit Error(std::string t, ErrorKind k = ErrorKind::Other) : text(std::move(t)), kind(k) {}

  std::string text;
  ErrorKind kind = ErrorKind::Other;
};

inline Error err(std::string text) { return Error{std::move(text)}; }
inline Error err(ErrorKind kind, std::string text) { return Error{std::move(text), kind}; }

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT(implicit)
  Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {}  // NOLINT(implicit)

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const std::string& error() const { return failure().text; }
  ErrorKind error_kind() const { return failure().kind; }
  const Error& failure() const { assert(!ok()); return std::get<1>(v_); }
  Error take_error() const { return failure(); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error e) : err_(std::move(e)), failed_(true) {}  // NOLINT(implicit)

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const std::string& error() const { return failure().text; }
  ErrorKind error_kind() const { return failure().kind; }
  const Error& failure() const { assert(failed_); return err_; }
  Error take_error() const { return err_; }

 private:
  Error err_;
  bool failed_ = false;
};

using Status = Result<void>;

}  // namespace pelnira::util
