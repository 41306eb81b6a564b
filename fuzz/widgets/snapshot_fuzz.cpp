// Decodes arbitrary bytes as snapshot.json and, when they decode, runs the
// entry computation over them: filtering, section keys, paging and layout
// must never crash whatever the helper (or anyone else) wrote. The stream
// decoder must give the same verdict and the same snapshot however the bytes
// are cut into reads.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <vector>

#include "widgets/entry.h"
#include "widgets/json_stream.h"
#include "widgets/snapshot.h"
#include "widgets/snapshot_decoder.h"
#include "widgets/snapshot_members.h"
#include "widgets/view.h"

namespace {

// Walks a table of member pointers instead of naming fields. Each entry's field is a variant, and
// the visit compares that member in both rows with its own type. A member left out of the table is
// not compared, so a difference there would go unnoticed.
template <typename Row, size_t N>
bool SameRow(const Row& a, const Row& b, const ow::widgets::RowMember<Row> (&members)[N]) {
  for (const auto& m : members) {
    if (!std::visit([&](auto field) { return a.*field == b.*field; }, m.field)) return false;
  }
  return true;
}

// Row counts and the presence of tags are compared before any row, which keeps the indexing in
// range and makes dereferencing b.tags valid once a.tags is known to be set. Absent tags and an
// empty tag list count as different.
bool Same(const ow::widgets::TaskSnapshot& a, const ow::widgets::TaskSnapshot& b) {
  if (a.version != b.version || a.revision != b.revision || a.locale != b.locale ||
      a.is_available != b.is_available || a.tasks.size() != b.tasks.size() ||
      a.tags.has_value() != b.tags.has_value()) {
    return false;
  }
  for (size_t i = 0; i < a.tasks.size(); ++i) {
    if (!SameRow(a.tasks[i], b.tasks[i], ow::widgets::kTaskMembers)) return false;
  }
  if (a.tags) {
    if (a.tags->size() != b.tags->size()) return false;
    for (size_t i = 0; i < a.tags->size(); ++i) {
      if (!SameRow((*a.tags)[i], (*b.tags)[i], ow::widgets::kTagMembers)) return false;
    }
  }
  return true;
}

}  // namespace

namespace {

// Collects the streamed rows so they can be compared with the whole decode. Begin drops what was
// gathered before, so a repeated Begin leaves only the rows added after the last one.
class KeepAll final : public ow::widgets::TaskSink {
 public:
  void Begin(std::string_view) override { rows.clear(); }
  bool Add(const ow::widgets::TaskRow& t) override {
    rows.push_back(t);
    return true;
  }
  std::vector<ow::widgets::TaskRow> rows;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto whole = ow::widgets::DecodeSnapshot(text);
  // One byte a read through the smallest window.
  ow::widgets::MemorySource source(text, 1);
  // Gives a fresh one-byte source starting at the offset. An offset equal to the text's length
  // yields an empty source; a larger one makes substr throw.
  ow::widgets::ReopenSource reopen =
      [text](uint64_t offset) -> ow::Result<std::unique_ptr<ow::widgets::ByteSource>> {
    return std::unique_ptr<ow::widgets::ByteSource>(
        std::make_unique<ow::widgets::MemorySource>(text.substr(offset), 1));
  };
  KeepAll keep;
  auto pieces = ow::widgets::DecodeSnapshotStream(&source, reopen, &keep, 64);
  // When both decoders fail, their messages must match as well.
  if (whole.ok() != pieces.ok() ||
      (!whole.ok() && whole.error().message() != pieces.error().message())) {
    std::fprintf(stderr, "the verdict depends on how the text is read\n");
    std::abort();
  }
  if (whole.ok()) {
    // The streamed rows went to the sink, so they are moved into the snapshot before comparing.
    pieces->snapshot.tasks = std::move(keep.rows);
    if (!Same(*whole, pieces->snapshot)) {
      std::fprintf(stderr, "the snapshot depends on how the text is read\n");
      std::abort();
    }
  }
  auto& snap = whole;
  if (!snap.ok()) return 0;
  ow::widgets::TaskEntry e;
  e.date = std::chrono::system_clock::time_point(std::chrono::milliseconds(1715342400000));
  e.time_zone = "UTC";
  // This empties whole, which snap refers to, so it has to come after the comparison.
  e.snapshot = std::move(snap).value();
  // The input's length picks the options: 7 bytes give title order (7 % 2 = 1) and separator value
  // 1 (7 % 3).
  e.sort_order =
      size % 2 ? ow::widgets::WidgetSortOrder::kTitle : ow::widgets::WidgetSortOrder::kDueDate;
  e.date_separators = static_cast<ow::widgets::WidgetDateSeparators>(size % 3);
  // Uses the first task's id so the override matches a real row; with no tasks, "x" avoids reading
  // tasks[0].
  e.overrides[e.snapshot.tasks.empty() ? "x" : e.snapshot.tasks[0].id] = true;
  for (auto family : {ow::widgetkit::Family::kSmall, ow::widgetkit::Family::kLarge}) {
    auto v = ow::widgets::TaskWidgetView(e, family, 0, {});
    (void)v;
  }
  return 0;
}
