// Internal: errors made from errno values, shared by the POSIX parts of this
// module. Not part of the module's interface.
#pragma once

#include "base/error.h"

namespace ow::platform::internal {

// The operating system's text for `err` ("No such file or directory").
std::string ErrnoText(int err);

// Error::Plain(what, Error::Plain(ErrnoText(err))).
Error OsError(const char* what, int err);

}  // namespace ow::platform::internal
