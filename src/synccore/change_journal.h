// ChangeJournal: which records of a projected view changed since a mark.
//
// A view's owner notes the identifiers of the records each committed change
// touched (changed, added); a consumer that keeps the mark of the view it
// last read asks for the records changed since, and re-reads only those.
// The journal keeps a bounded number of identifiers: an older mark, a mark
// of another journal, and any mark after Reset() get "unknown", and the
// consumer reads the whole view again. A copy is a new journal (its marks
// are not the original's), since the two views diverge from there.
// Thread-compatible.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ow::synccore {

class ChangeJournal {
 public:
  // Where a journal stood: the journal and how many identifiers it had noted.
  struct Mark {
    uint64_t journal = 0;  // 0: no journal
    uint64_t position = 0;
    bool operator==(const Mark&) const = default;
  };

  // At most this many identifiers are kept; noting more drops the older ones.
  static constexpr size_t kMaxKept = 8192;

  ChangeJournal();
  ChangeJournal(const ChangeJournal&);
  ChangeJournal& operator=(const ChangeJournal&);
  ChangeJournal(ChangeJournal&&) noexcept;
  ChangeJournal& operator=(ChangeJournal&&) noexcept;

  // Notes that record `id` changed (or was added) in the view.
  void Note(std::string_view id);
  // The view was replaced wholesale: every earlier mark becomes unknown.
  void Reset();

  Mark Now() const { return {id_, base_ + ids_.size()}; }
  // The identifiers noted since `mark` (repeats possible, in no useful
  // order), or nullopt when the journal cannot tell.
  std::optional<std::vector<std::string_view>> Since(const Mark& mark) const;

 private:
  void Renew();

  uint64_t id_ = 0;
  uint64_t base_ = 0;  // position of ids_[0]
  std::vector<std::string> ids_;
};

}  // namespace ow::synccore
