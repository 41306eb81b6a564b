// The origin check on arbitrary text: an accepted origin is http(s), has no
// trailing "/", and is accepted again unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "synccore/origin.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  ow::Result<std::string> origin = ow::synccore::validOrigin(text);
  if (!origin.ok()) {
    const std::string& code = origin.error().code();
    if (code != "invalid_origin" && code != "https_required") std::abort();
    return 0;
  }
  const std::string& o = *origin;
  if (!o.starts_with("https://") && !o.starts_with("http://")) std::abort();
  if (o.ends_with("/")) std::abort();
  ow::Result<std::string> again = ow::synccore::validOrigin(o);
  if (!again.ok() || *again != o) std::abort();
  return 0;
}
