/*
 * Numbers noted identifiers by position, base_ plus the index in ids_, and answers a mark with
 * those noted after it, as long as the mark's journal number still equals id_, which Renew()
 * replaces on copy or reset.
 */
#include "synccore/change_journal.h"

#include <atomic>

namespace ow::synccore {

namespace {

std::atomic<uint64_t> g_next_journal{1};

}  // namespace

ChangeJournal::ChangeJournal() { Renew(); }

ChangeJournal::ChangeJournal(const ChangeJournal&) { Renew(); }

ChangeJournal& ChangeJournal::operator=(const ChangeJournal& other) {
  if (this != &other) Reset();
  return *this;
}

// A moved journal keeps its marks (the view moves with it); the moved-from
// one starts afresh.
ChangeJournal::ChangeJournal(ChangeJournal&& other) noexcept
    : id_(other.id_), base_(other.base_), ids_(std::move(other.ids_)) {
  other.Renew();
}

ChangeJournal& ChangeJournal::operator=(ChangeJournal&& other) noexcept {
  if (this != &other) {
    id_ = other.id_;
    base_ = other.base_;
    ids_ = std::move(other.ids_);
    other.Renew();
  }
  return *this;
}

void ChangeJournal::Renew() {
  id_ = g_next_journal.fetch_add(1, std::memory_order_relaxed);
  base_ = 0;
  ids_.clear();
}

void ChangeJournal::Reset() { Renew(); }

void ChangeJournal::Note(std::string_view id) {
  // Drops the full window at once: in a fresh journal the 8193rd note moves base_ to 8192, so a
  // mark at 8192 stays answerable and one at 8191 does not.
  if (ids_.size() == kMaxKept) {
    base_ += ids_.size();
    ids_.clear();
  }
  ids_.emplace_back(id);
}

std::optional<std::vector<std::string_view>> ChangeJournal::Since(const Mark& mark) const {
  if (mark.journal != id_ || mark.position < base_ || mark.position > base_ + ids_.size()) {
    return std::nullopt;
  }
  // The views point into ids_, so a later Note() or Reset() can invalidate them.
  std::vector<std::string_view> out;
  out.reserve(base_ + ids_.size() - mark.position);
  for (size_t i = mark.position - base_; i < ids_.size(); ++i) out.emplace_back(ids_[i]);
  return out;
}

}  // namespace ow::synccore
