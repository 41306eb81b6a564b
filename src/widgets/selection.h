// TaskSelection: what an entry keeps of the snapshot's tasks, as a sink the
// reader feeds task by task. It applies the entry's filter (pending ticks,
// completion, tags, collection), counts the tasks of every section, and keeps
// only the first `limit` tasks of the expanded sections in the order shown
// (section order, then the configured order, then identifier, then file
// order): a bounded max-heap, not a sort of everything kept. A limit of
// SIZE_MAX keeps them all. Thread-compatible.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "widgets/dates.h"
#include "widgets/entry.h"
#include "widgets/snapshot.h"

namespace ow::widgets {

// The key of a task in `order` ("yyyy-MM-ddHH:mm" with 9s for what is
// missing, or the collation key of the title), appended to `out`; keys
// compare as plain byte strings. REQUIRES: `collation` not null for the
// title order.
void AppendOrderKey(WidgetSortOrder order, const Collation* collation, const TaskRow& task,
                    std::string* out);

class TaskSelection final : public TaskSink {
 public:
  // Selects for `entry`: its date and time zone, configuration, overrides
  // and collapsed sections (its snapshot is not read).
  TaskSelection(const TaskEntry& entry, size_t limit);
  ~TaskSelection() override;

  void Begin(std::string_view locale) override;
  bool Add(const TaskRow& task) override;

  // What was selected since the last Begin(). Leaves the selection empty.
  ShownTasks Take();

 private:
  struct Candidate {
    TaskRow row;  // completion as shown
    uint32_t section = 0;
    uint64_t seq = 0;  // file order
    std::string key;
  };
  struct Section {
    std::string key;
    std::string order;  // sections sort by this, then by key
    int64_t count = 0;
    bool collapsed = false;
  };
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };

  uint32_t SectionOf(const TaskRow& task);
  int CompareSections(uint32_t a, uint32_t b) const;
  bool Less(const Candidate& a, const Candidate& b) const;

  const TaskEntry& entry_;
  const size_t limit_;
  const std::string today_;
  const Days today_day_;
  const std::unordered_set<std::string> selected_;
  std::unique_ptr<Collation> collation_;  // the title order's
  bool begun_ = false;
  std::vector<Section> sections_;
  // Sections by due-date text: many tasks share a day, whose section is
  // worked out once.
  std::unordered_map<std::string, uint32_t, Hash, std::equal_to<>> by_due_;
  std::unordered_map<std::string, uint32_t, Hash, std::equal_to<>> by_key_;
  std::vector<Candidate> heap_;  // a max-heap: the last shown on top
  std::string key_;              // scratch
  uint64_t seq_ = 0;
  int64_t shown_ = 0;
  int64_t open_ = 0;
  int64_t expanded_ = 0;
};

}  // namespace ow::widgets
