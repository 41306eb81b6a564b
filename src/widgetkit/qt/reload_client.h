// Asking the widget host to reload every timeline of a widget kind from
// another process: a D-Bus call on the session bus, falling back to a request
// file in ReloadRequestDir() when the call cannot be made. Blocking (at most
// the 2-second D-Bus timeout); call from any thread that may use QtDBus.
#pragma once

#include <string_view>

#include "base/result.h"

namespace ow::widgetkit::qt {

// Errors: "invalid_kind"; "reload_failed" when both the call and the file fail.
Result<void> ReloadAllTimelines(std::string_view kind);

}  // namespace ow::widgetkit::qt
