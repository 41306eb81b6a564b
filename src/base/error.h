// Error: a failure with an optional snake_case code, a fixed message and an
// optional cause.
//
// Coded errors are the ones callers act on ("offline", "invalid_task"); their
// message is the code alone, or "code: <cause's message>". Plain errors carry a
// fixed lower-case message and no code ("tree is missing"); wrapping a cause
// gives "message: <cause's message>". Callers decide by code only, through
// FirstCoded(), never by the message text.
//
// Errors are immutable values; copies share their causes. Thread-compatible.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace ow {

class Error {
 public:
  // A coded error: Coded("offline"), Coded("offline", cause).
  static Error Coded(std::string code);
  static Error Coded(std::string code, Error cause);
  // A plain error with a fixed message and no code.
  static Error Plain(std::string message);
  static Error Plain(std::string message, Error cause);
  // Joins several errors into one whose message holds each on its own line;
  // FirstCoded() searches them in order.
  static Error Join(std::vector<Error> errors);

  // The snake_case code; empty for plain and joined errors.
  const std::string& code() const { return code_; }
  // The full message, causes included.
  std::string message() const;
  // The direct cause, or nullptr.
  const Error* cause() const { return cause_.get(); }
  // The members of a joined error (empty otherwise).
  const std::vector<Error>& joined() const { return joined_; }

  bool operator==(const Error&) const = delete;

 private:
  Error() = default;

  std::string code_;
  std::string text_;  // fixed message of a plain error
  std::shared_ptr<const Error> cause_;
  std::vector<Error> joined_;
};

// The first error in the chain (this error, then its causes and joined
// members, depth first) that carries a code; nullptr when none does.
const Error* FirstCoded(const Error& e);

// The code of FirstCoded(e), or `fallback` when there is none.
std::string CodeOr(const Error& e, std::string_view fallback);

}  // namespace ow
