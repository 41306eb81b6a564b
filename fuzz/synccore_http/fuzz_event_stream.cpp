// Feeds arbitrary bytes to the event-stream parser, whole and in pieces whose
// sizes come from the input itself; both must give the same events and the
// same verdict, and no event name may hold a line end.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "synccore/events.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t step = size_t(data[0]) + 1;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  ow::synccore::EventStreamParser whole;
  std::vector<std::string> a;
  bool ok_whole = whole.Feed(text, &a).ok();

  ow::synccore::EventStreamParser pieces;
  std::vector<std::string> b;
  bool ok_pieces = true;
  for (size_t i = 0; i < text.size() && ok_pieces; i += step) {
    ok_pieces = pieces.Feed(text.substr(i, step), &b).ok();
  }
  if (ok_whole != ok_pieces || a != b) std::abort();
  for (const std::string& name : a) {
    if (name.find('\n') != std::string::npos) std::abort();
    if (name.size() > ow::synccore::kMaxEventLine) std::abort();
  }
  return 0;
}
