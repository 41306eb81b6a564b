/*
 * Builds error values and reads them back recursively. Text is assembled on demand from the code
 * or fixed message, the cause and the joined members, while the code search walks the same
 * structure and ignores text.
 */
#include "base/error.h"

namespace ow {

Error Error::Coded(std::string code) {
  Error e;
  e.code_ = std::move(code);
  return e;
}

Error Error::Coded(std::string code, Error cause) {
  Error e = Coded(std::move(code));
  // The cause is held as a shared constant, so copying an error doesn't copy its chain.
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

Error Error::Plain(std::string message) {
  Error e;
  e.text_ = std::move(message);
  return e;
}

Error Error::Plain(std::string message, Error cause) {
  Error e = Plain(std::move(message));
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

Error Error::Join(std::vector<Error> errors) {
  // A single error is returned unwrapped and so keeps its own code and cause.
  if (errors.size() == 1) return std::move(errors.front());
  Error e;
  e.joined_ = std::move(errors);
  return e;
}

std::string Error::message() const {
  if (!joined_.empty()) {
    std::string out;
    for (size_t i = 0; i < joined_.size(); ++i) {
      if (i) out += '\n';
      out += joined_[i].message();
    }
    return out;
  }
  std::string out = code_.empty() ? text_ : code_;
  if (cause_) {
    // An error with empty text shows just its cause, without a leading colon.
    if (!out.empty()) out += ": ";
    out += cause_->message();
  }
  return out;
}

// An outer code hides those beneath it. The result points into `e` or its causes, so it mustn't
// outlive them.
const Error* FirstCoded(const Error& e) {
  if (!e.code().empty()) return &e;
  for (const Error& j : e.joined()) {
    if (const Error* found = FirstCoded(j)) return found;
  }
  return e.cause() ? FirstCoded(*e.cause()) : nullptr;
}

std::string CodeOr(const Error& e, std::string_view fallback) {
  const Error* coded = FirstCoded(e);
  return coded ? coded->code() : std::string(fallback);
}

}  // namespace ow
