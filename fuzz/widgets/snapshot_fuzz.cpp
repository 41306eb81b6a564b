// Decodes arbitrary bytes as snapshot.json and, when they decode, runs the
// entry computation over them: filtering, section keys, paging and layout
// must never crash whatever the helper (or anyone else) wrote.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "widgets/entry.h"
#include "widgets/snapshot.h"
#include "widgets/view.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto snap = ow::widgets::DecodeSnapshot(text);
  if (!snap.ok()) return 0;
  ow::widgets::TaskEntry e;
  e.date = std::chrono::system_clock::time_point(std::chrono::milliseconds(1715342400000));
  e.time_zone = "UTC";
  e.snapshot = std::move(snap).value();
  e.sort_order =
      size % 2 ? ow::widgets::WidgetSortOrder::kTitle : ow::widgets::WidgetSortOrder::kDueDate;
  e.date_separators = static_cast<ow::widgets::WidgetDateSeparators>(size % 3);
  e.overrides[e.snapshot.tasks.empty() ? "x" : e.snapshot.tasks[0].id] = true;
  for (auto family : {ow::widgetkit::Family::kSmall, ow::widgetkit::Family::kLarge}) {
    auto v = ow::widgets::TaskWidgetView(e, family, 0, {});
    (void)v;
  }
  return 0;
}
