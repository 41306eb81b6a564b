/*
 * Writes the message, plus the error's text when given, to stderr, then aborts.
 */
#include "base/result.h"

#include <cstdio>

namespace ow::internal {

void ResultAccessFailed(const char* what, const Error* e) {
  std::fprintf(stderr, "fatal: %s%s%s\n", what, e ? ": " : "", e ? e->message().c_str() : "");
  std::abort();
}

}  // namespace ow::internal
