// Decodes arbitrary bytes as snapshot.json and, when they decode, runs the
// entry computation over them: filtering, section keys, paging and layout
// must never crash whatever the helper (or anyone else) wrote. Whatever the
// direct decoder accepts, the tree decoder must accept with the same result.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "widgets/entry.h"
#include "widgets/snapshot.h"
#include "widgets/snapshot_decoder.h"
#include "widgets/view.h"

namespace {

// The fields are listed by hand, so one added to TaskRow must be added here too, or a difference
// in it between the decoders goes unseen.
bool SameTask(const ow::widgets::TaskRow& a, const ow::widgets::TaskRow& b) {
  return a.id == b.id && a.title == b.title && a.completed == b.completed &&
         a.due_date == b.due_date && a.due_time == b.due_time && a.tags == b.tags;
}

bool SameTag(const ow::widgets::TagRow& a, const ow::widgets::TagRow& b) {
  return a.id == b.id && a.name == b.name && a.color == b.color && a.icon == b.icon;
}

// Order counts: the same tasks or tags in another sequence are reported as a difference.
bool Same(const ow::widgets::TaskSnapshot& a, const ow::widgets::TaskSnapshot& b) {
  // Equal sizes and equal presence of tags are settled first, so the loops below can index b with
  // a's positions and read b.tags without a check.
  if (a.version != b.version || a.revision != b.revision || a.locale != b.locale ||
      a.is_available != b.is_available || a.tasks.size() != b.tasks.size() ||
      a.tags.has_value() != b.tags.has_value()) {
    return false;
  }
  for (size_t i = 0; i < a.tasks.size(); ++i) {
    if (!SameTask(a.tasks[i], b.tasks[i])) return false;
  }
  if (a.tags) {
    if (a.tags->size() != b.tags->size()) return false;
    for (size_t i = 0; i < a.tags->size(); ++i) {
      if (!SameTag((*a.tags)[i], (*b.tags)[i])) return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // The check runs one way: the direct decoder may refuse a text that the tree decoder takes, but
  // must not accept one that it refuses or reads otherwise.
  if (auto direct = ow::widgets::DecodeSnapshotDirect(text, size)) {
    auto tree = ow::widgets::DecodeSnapshotTree(text);
    if (!tree.ok() || !Same(*direct, *tree)) {
      std::fprintf(stderr, "the direct decoder accepted what the tree decoder %s\n",
                   tree.ok() ? "reads differently" : "refuses");
      std::abort();
    }
  }
  auto snap = ow::widgets::DecodeSnapshot(text);
  if (!snap.ok()) return 0;
  ow::widgets::TaskEntry e;
  // A fixed instant and zone in place of the clock make the same input take the same path on every
  // run.
  e.date = std::chrono::system_clock::time_point(std::chrono::milliseconds(1715342400000));
  e.time_zone = "UTC";
  e.snapshot = std::move(snap).value();
  // The length picks the settings: 7 bytes give kTitle and separator value 1. As 2 and 3 share no
  // factor, six consecutive lengths cover all six pairs.
  e.sort_order =
      size % 2 ? ow::widgets::WidgetSortOrder::kTitle : ow::widgets::WidgetSortOrder::kDueDate;
  e.date_separators = static_cast<ow::widgets::WidgetDateSeparators>(size % 3);
  // Overrides the first task when there is one, so that the override meets a real row; an empty
  // list has no tasks[0] to name.
  e.overrides[e.snapshot.tasks.empty() ? "x" : e.snapshot.tasks[0].id] = true;
  // Both sizes are laid out from the same entry, and the views are dropped: only a crash counts
  // here.
  for (auto family : {ow::widgetkit::Family::kSmall, ow::widgetkit::Family::kLarge}) {
    auto v = ow::widgets::TaskWidgetView(e, family, 0, {});
    (void)v;
  }
  return 0;
}
