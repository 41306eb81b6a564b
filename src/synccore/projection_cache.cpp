#include "synccore/projection_cache.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "json/bind.h"
#include "synccore/record_writer.h"
#include "synccore/replacement_check.h"

namespace ow::synccore {

namespace pe = projection_errors;

Result<objecttree::Change> TreeChangeReader::GetChange(std::string_view id) {
  const objecttree::Change* stored = tree_.FindChange(id);
  if (stored == nullptr) return tree_.GetChange(id);  // its "missing change" error
  // The header only: the fold reads the operations through DecodeChange, so
  // the decrypted data and the model are not copied.
  objecttree::Change header;
  header.id = stored->id;
  header.previous_ids = stored->previous_ids;
  header.snapshot_base_id = stored->snapshot_base_id;
  header.acl_head_id = stored->acl_head_id;
  header.read_key_id = stored->read_key_id;
  header.tree_id = stored->tree_id;
  header.timestamp = stored->timestamp;
  header.identity = stored->identity;
  header.data_type = stored->data_type;
  header.is_snapshot = stored->is_snapshot;
  header.is_derived = stored->is_derived;
  header.is_root = stored->is_root;
  return header;
}

Result<std::any> TreeChangeReader::DecodeChange(std::string_view id,
                                                const objecttree::ChangeDecoder& decoder) {
  OW_ASSIGN_OR_RETURN(const std::any* model, tree_.Decode(id, decoder));
  return model == nullptr ? std::any() : *model;
}

namespace {

bool VersionLess(const Version& a, const Version& b) { return a.id < b.id; }

// A field's list was sorted before a fold appended to it, and a fold rarely
// appends more than a few versions to one field: short lists are finished by
// insertion, which moves only the versions out of place.
void SortVersions(std::vector<Version>& list) {
  constexpr size_t kInsertionLimit = 32;
  if (list.size() > kInsertionLimit) {
    std::sort(list.begin(), list.end(), VersionLess);
    return;
  }
  for (size_t i = 1; i < list.size(); ++i) {
    if (!VersionLess(list[i], list[i - 1])) continue;
    Version v = std::move(list[i]);
    size_t j = i;
    for (; j > 0 && VersionLess(v, list[j - 1]); --j) list[j] = std::move(list[j - 1]);
    list[j] = std::move(v);
  }
}

// Removes the fields without versions from the records at `slots` (in any
// order, repeats allowed), each record in one pass.
void EraseEmptyFields(std::vector<Record>& records, std::vector<ptrdiff_t>& slots) {
  std::sort(slots.begin(), slots.end());
  slots.erase(std::unique(slots.begin(), slots.end()), slots.end());
  for (ptrdiff_t slot : slots) {
    if (slot < 0) continue;
    records[static_cast<size_t>(slot)].fields.EraseIf(
        [](const auto& field) { return field.second.empty(); });
  }
}

// Up to this many replaced ids, a group's are searched in turn; more (many
// replicas overwriting one field) are sorted once and searched by halves.
constexpr uint32_t kLinearReplaced = 8;

uint64_t HashPointer(const void* p) {
  uint64_t h = reinterpret_cast<uintptr_t>(p);
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  h ^= h >> 33;
  return h == 0 ? 1 : h;
}

}  // namespace

RecordwiseCheck::Fn RecordwiseCheckOf(const Config& config) {
  const RecordwiseCheck* check = config.validate_records.target<RecordwiseCheck>();
  return check ? check->check : nullptr;
}

void ProjectionCache::Reset() {
  held_.reset();
  checked_by_ = nullptr;
  digest_.clear();
  digest_marks_.clear();
  digest_stale_ = true;
  stale_from_.clear();
  journal_.Reset();
  filled_ = false;
  heads_.clear();
  seen_.clear();
  ops_.clear();
  kinds_.clear();
  batches_.clear();
  names_.clear();
  field_names_.clear();
  view_ = View{};
  slots_.Clear();
}

uint32_t ProjectionCache::Intern(std::string_view name) {
  for (size_t i = 0; i < names_.size(); ++i) {
    if (names_[i] == name) return static_cast<uint32_t>(i);
  }
  names_.emplace_back(name);
  return static_cast<uint32_t>(names_.size() - 1);
}

const SharedText& ProjectionCache::FieldName(std::string_view name) {
  const uint64_t hash = internal::HashId(name);
  if (const SharedText* known = field_names_.Find(name, hash)) return *known;
  SharedText text(name);
  const std::string_view key = text;  // the text's bytes never move
  return *field_names_.TryEmplace(key, hash, std::move(text)).first;
}

const Operation* ProjectionCache::FindOperation(std::string_view id) const {
  return ops_.Find(id, internal::HashId(id)).op;
}

std::string_view ProjectionCache::AuthorOf(std::string_view id) const {
  const OpEntry e = ops_.Find(id, internal::HashId(id));
  return e.op == nullptr ? std::string_view() : std::string_view(names_[e.author]);
}

std::string_view ProjectionCache::AccountOf(std::string_view id) const {
  const OpEntry e = ops_.Find(id, internal::HashId(id));
  return e.op == nullptr ? std::string_view() : std::string_view(names_[e.account]);
}

ptrdiff_t ProjectionCache::FindRecord(std::string_view id) const {
  return slots_.Find(id, view_.records);
}

template <typename RecordAt>
void ProjectionCache::AddFields(const std::vector<std::pair<uint32_t, std::string_view>>& fields,
                                const std::vector<ptrdiff_t>& records, RecordAt record_at) {
  // Bucketed by record first (a counting pass), so that only each record's
  // few names are sorted, not every pair of a large fold by record and name.
  std::vector<uint32_t> start(records.size() + 1, 0);
  for (const auto& field : fields) ++start[field.first + 1];
  for (size_t r = 0; r < records.size(); ++r) start[r + 1] += start[r];
  std::vector<std::string_view> names(fields.size());
  {
    std::vector<uint32_t> next(start.begin(), start.end() - 1);
    for (const auto& [record, name] : fields) names[next[record]++] = name;
  }
  for (size_t r = 0; r < records.size(); ++r) {
    if (start[r] == start[r + 1]) continue;
    const auto first = names.begin() + start[r];
    const auto last = names.begin() + start[r + 1];
    std::sort(first, last);
    Fields::Entries entries;
    entries.reserve(static_cast<size_t>(last - first));
    for (auto name = first; name != last; ++name) {
      if (name != first && *name == *(name - 1)) continue;
      entries.emplace_back(FieldName(*name), std::vector<Version>());
    }
    record_at(records[r]).fields.InsertSorted(std::move(entries));
  }
}

// Where the operations of an in-place application land, found before any
// version list is touched. Records already in the view are edited where they
// stand; new ones are built aside and merged in at the end. A slot code >= 0
// is an index into view_.records, < 0 into `added` (~code).
struct ProjectionCache::Placement {
  std::vector<Record> added;
  std::vector<std::string_view> added_ids;
  std::vector<ptrdiff_t> touched;              // slot code of each record touched
  std::vector<ptrdiff_t> slots;                // slot code of each operation
  std::vector<std::vector<Version>*> list_of;  // version list of each operation
  size_t on_kept_records = 0;                  // operations on records the view had
  bool replacing = false;                      // some operation replaces something
};

// The version lists of records the view had, grouped by list: such a list
// takes one undo entry, and is cleaned of replaced versions when first
// touched (a version named by any operation of the set goes, whatever order
// the operations are visited in). Checked operations replace only versions
// of their own field, so a list is tested against the few ids its own group
// replaces, and the folds' checks have marked the operations that others of
// the set replace (`Pending::replaced`). Unchecked ones may name any version:
// every list and operation is then tested against the set's whole list of
// replaced ids. Lists of new records need no group: they hold nothing until
// this application appends to them.
struct ProjectionCache::ListGroups {
  static constexpr uint32_t kNone = UINT32_MAX;
  struct Group {
    uint32_t edit = kNone;  // into undo.edits, once the list is first touched
    uint32_t replaced_begin = 0;
    uint32_t replaced_end = 0;  // a count until the ranges are laid out
  };
  std::vector<Group> groups;
  std::vector<uint32_t> group_of_op;  // per operation on a kept record
  std::vector<std::string_view> replaced_ids;

  uint32_t all_replaced() const { return static_cast<uint32_t>(replaced_ids.size()); }
  bool IsReplaced(uint32_t begin, uint32_t end, std::string_view id) const {
    const auto first = replaced_ids.begin() + begin;
    const auto last = replaced_ids.begin() + end;
    if (end - begin <= kLinearReplaced) return std::find(first, last, id) != last;
    return std::binary_search(first, last, id);
  }
};

Record& ProjectionCache::PlacedRecord(Placement& placement, ptrdiff_t slot) {
  return slot >= 0 ? view_.records[static_cast<size_t>(slot)]
                   : placement.added[static_cast<size_t>(~slot)];
}

ProjectionCache::Placement ProjectionCache::PlaceOperations(const std::vector<Pending>& pending,
                                                            Undo& undo) {
  Placement place;
  internal::IdTable<uint32_t> touched_at;  // record id -> index into place.touched
  place.slots.reserve(pending.size());
  // Fields no record has yet, by slot code. They are all made before any
  // version list is touched, a record's in one merge: from then on no field
  // moves, so a field's list is known by its address, and a record that
  // gains many fields costs O(n log n), not a shift of its fields per field.
  std::vector<std::pair<uint32_t, std::string_view>> missing;  // index into touched, name
  for (const Pending& p : pending) {
    const Operation& op = *p.op;
    const uint64_t record_hash = p.record_hash != 0 ? p.record_hash : internal::HashId(op.record);
    auto [index, first] =
        touched_at.TryEmplace(op.record, record_hash, static_cast<uint32_t>(place.touched.size()));
    if (first) {
      const ptrdiff_t at = slots_.Find(op.record, record_hash, view_.records);
      if (at >= 0) {
        place.touched.push_back(at);
        undo.changed.push_back(op.record);
      } else {
        place.added.push_back(Record{op.record.str(), op.kind.str(), {}});
        place.added_ids.push_back(op.record);
        place.touched.push_back(~static_cast<ptrdiff_t>(place.added.size() - 1));
      }
    }
    const uint32_t record_index = *index;
    const ptrdiff_t slot = place.touched[record_index];
    place.slots.push_back(slot);
    if (slot >= 0) ++place.on_kept_records;
    Record& rec = PlacedRecord(place, slot);
    if (rec.kind != op.kind) {
      if (slot >= 0) undo.kinds.emplace_back(static_cast<size_t>(slot), rec.kind);
      rec.kind = op.kind;
    }
    if (slot < 0 || !rec.fields.contains(op.field)) missing.emplace_back(record_index, op.field);
  }
  AddFields(missing, place.touched,
            [&](ptrdiff_t slot) -> Record& { return PlacedRecord(place, slot); });

  // Every operation's version list, known now that no field moves, so that
  // the steps after this one can ask for the lists they will touch a few
  // operations ahead.
  place.list_of.resize(pending.size());
  for (size_t i = 0; i < pending.size(); ++i) {
    if (i + internal::kLookAhead < pending.size()) {
      // Where the binary search over the record's fields starts.
      const Fields& next = PlacedRecord(place, place.slots[i + internal::kLookAhead]).fields;
      PrefetchLine(std::to_address(next.begin() + static_cast<ptrdiff_t>(next.size() / 2)));
    }
    place.list_of[i] =
        &PlacedRecord(place, place.slots[i]).fields.find(pending[i].op->field)->second;
    place.replacing |= pending[i].op->replaces && !pending[i].op->replaces->empty();
  }
  return place;
}

ProjectionCache::ListGroups ProjectionCache::GroupByList(const std::vector<Pending>& pending,
                                                         const Placement& place,
                                                         bool replacements_checked) {
  ListGroups out;
  if (place.on_kept_records > 0) {
    // Sized for the worst case, every operation on a field of its own, so
    // that a fold of many overwrites never grows the table step by step.
    internal::FlatTable<const void*, uint32_t> group_of;
    group_of.reserve(place.on_kept_records);
    out.groups.reserve(place.on_kept_records);
    out.group_of_op.assign(pending.size(), ListGroups::kNone);
    for (size_t i = 0; i < pending.size(); ++i) {
      if (i + internal::kLookAhead < pending.size()) {
        group_of.Prefetch(HashPointer(place.list_of[i + internal::kLookAhead]));
      }
      if (place.slots[i] < 0) continue;
      const void* list = place.list_of[i];
      auto [g, fresh_group] =
          group_of.TryEmplace(list, HashPointer(list), static_cast<uint32_t>(out.groups.size()));
      if (fresh_group) out.groups.emplace_back();
      out.group_of_op[i] = *g;
      const Operation& op = *pending[i].op;
      if (replacements_checked && op.replaces) {
        out.groups[*g].replaced_end += static_cast<uint32_t>(op.replaces->size());
      }
    }
  }
  if (!place.replacing) return out;
  if (replacements_checked && !out.groups.empty()) {
    uint32_t total = 0;
    for (ListGroups::Group& g : out.groups) {
      g.replaced_begin = total;
      total += g.replaced_end;
      g.replaced_end = g.replaced_begin;
    }
    out.replaced_ids.resize(total);
    for (size_t i = 0; i < pending.size(); ++i) {
      const Operation& op = *pending[i].op;
      if (place.slots[i] < 0 || !op.replaces) continue;
      ListGroups::Group& g = out.groups[out.group_of_op[i]];
      for (const SharedText& r : *op.replaces) out.replaced_ids[g.replaced_end++] = r;
    }
    for (const ListGroups::Group& g : out.groups) {
      if (g.replaced_end - g.replaced_begin > kLinearReplaced) {
        std::sort(out.replaced_ids.begin() + g.replaced_begin,
                  out.replaced_ids.begin() + g.replaced_end);
      }
    }
  } else if (!replacements_checked) {
    for (const Pending& p : pending) {
      if (!p.op->replaces) continue;
      out.replaced_ids.insert(out.replaced_ids.end(), p.op->replaces->begin(),
                              p.op->replaces->end());
    }
    std::sort(out.replaced_ids.begin(), out.replaced_ids.end());
  }
  return out;
}

std::vector<std::vector<Version>*> ProjectionCache::WriteVersions(
    const std::vector<Pending>& pending, const Placement& place, ListGroups& lists_by_group,
    bool replacements_checked, Undo& undo) {
  // The few authors of a fold, each made once and shared by its versions.
  std::vector<SharedText> authors;
  auto author_text = [&](std::string_view name) -> const SharedText& {
    for (const SharedText& a : authors) {
      if (a == name) return a;
    }
    return authors.emplace_back(name);
  };
  const uint32_t all_replaced = lists_by_group.all_replaced();
  // Only records the view had before take undo entries.
  std::vector<std::vector<Version>*> lists;  // per edit, the list it touched
  undo.edits.reserve(place.on_kept_records);
  undo.appended.reserve(place.on_kept_records);
  lists.reserve(place.on_kept_records);
  for (size_t i = 0; i < pending.size(); ++i) {
    if (i + internal::kLookAhead < pending.size()) {
      PrefetchLine(place.list_of[i + internal::kLookAhead]->data());
    }
    const Pending& p = pending[i];
    const Operation& op = *p.op;
    const ptrdiff_t slot = place.slots[i];
    std::vector<Version>& list = *place.list_of[i];
    ListGroups::Group* group =
        slot >= 0 ? &lists_by_group.groups[lists_by_group.group_of_op[i]] : nullptr;
    // A new record goes as a whole on rollback, so its fields need no undo
    // entries; they are tidied once at the end.
    if (group != nullptr && group->edit == ListGroups::kNone) {
      // A field is cleaned once, when it is first touched: versions appended
      // later are never replaced ones. A field made above has no versions.
      group->edit = static_cast<uint32_t>(undo.edits.size());
      FieldEdit edit{
          slot, op.field, !list.empty(), false, static_cast<uint32_t>(undo.removed.size()), 0};
      const uint32_t begin = replacements_checked ? group->replaced_begin : 0;
      const uint32_t end = replacements_checked ? group->replaced_end : all_replaced;
      if (end > begin && !list.empty()) {
        size_t keep = 0;
        for (size_t j = 0; j < list.size(); ++j) {
          if (lists_by_group.IsReplaced(begin, end, list[j].id)) {
            undo.removed.push_back(std::move(list[j]));
          } else {
            if (keep != j) list[keep] = std::move(list[j]);
            ++keep;
          }
        }
        list.erase(list.begin() + static_cast<ptrdiff_t>(keep), list.end());
      }
      edit.removed_end = static_cast<uint32_t>(undo.removed.size());
      undo.edits.push_back(edit);
      lists.push_back(&list);
    }
    if (replacements_checked
            ? p.replaced
            : all_replaced > 0 && lists_by_group.IsReplaced(0, all_replaced, op.id)) {
      continue;
    }
    const bool in_order = list.empty() || list.back().id < op.id;
    list.push_back(Version{op.id, op.value, author_text(p.author), op.source});
    if (slot < 0) continue;
    if (!in_order) undo.edits[group->edit].unsorted = true;
    undo.appended.push_back({group->edit, &op, p.author});
  }
  return lists;
}

void ProjectionCache::TidyFields(const Undo& undo, const std::vector<std::vector<Version>*>& lists,
                                 std::vector<Record>& added) {
  // Each touched field once: appends out of order are sorted; then the
  // fields left without versions go, a record's in one pass.
  std::vector<ptrdiff_t> emptied;
  for (size_t i = 0; i < undo.edits.size(); ++i) {
    if (i + internal::kLookAhead < undo.edits.size()) {
      PrefetchLine(lists[i + internal::kLookAhead]->data());
    }
    std::vector<Version>& list = *lists[i];
    if (list.empty()) {
      emptied.push_back(undo.edits[i].record);
    } else if (undo.edits[i].unsorted) {
      SortVersions(list);
    }
  }
  EraseEmptyFields(view_.records, emptied);
  // Fields of new records: those whose every operation was replaced go, the
  // others are put in order.
  for (Record& rec : added) {
    rec.fields.EraseIf([](const auto& field) { return field.second.empty(); });
    for (auto& [name, list] : rec.fields) {
      if (!std::is_sorted(list.begin(), list.end(), VersionLess)) SortVersions(list);
    }
  }
}

void ProjectionCache::MergeNewRecords(Placement& place, Undo& undo) {
  if (place.added.empty()) return;
  std::vector<Record>& added = place.added;
  std::sort(added.begin(), added.end(),
            [](const Record& a, const Record& b) { return a.id < b.id; });
  std::sort(place.added_ids.begin(), place.added_ids.end());
  undo.inserted = std::move(place.added_ids);
  // The new records are merged in place from the back: the records before
  // the first new one stay where they are, the list grows by its usual
  // doubling, and the slot index shifts its entries instead of hashing
  // every id again. A new record among many costs a move of the records
  // after it and one pass over the index, no new list.
  std::vector<Record>& records = view_.records;
  const size_t old_size = records.size();
  std::vector<uint32_t> at(added.size());
  auto by_id = [](const Record& r, const Record& key) { return r.id < key.id; };
  auto from = records.begin();
  for (size_t j = 0; j < added.size(); ++j) {
    from = std::lower_bound(from, records.begin() + old_size, added[j], by_id);
    at[j] = static_cast<uint32_t>(from - records.begin());
  }
  records.resize(old_size + added.size());
  size_t read = old_size;
  size_t write = records.size();
  for (size_t j = added.size(); j-- > 0;) {
    while (read > at[j]) records[--write] = std::move(records[--read]);
    records[--write] = std::move(added[j]);
  }
  slots_.Insert(records, at);
}

ProjectionCache::Undo ProjectionCache::ApplyInPlace(const std::vector<Pending>& pending,
                                                    int64_t added_operations, std::string_view user,
                                                    bool replacements_checked) {
  Undo undo;
  undo.changes = view_.changes;
  undo.user = view_.user;
  Placement place = PlaceOperations(pending, undo);
  ListGroups groups = GroupByList(pending, place, replacements_checked);
  const std::vector<std::vector<Version>*> lists =
      WriteVersions(pending, place, groups, replacements_checked, undo);
  TidyFields(undo, lists, place.added);
  MergeNewRecords(place, undo);
  view_.changes += added_operations;
  view_.user = std::string(user);
  return undo;
}

Result<void> ProjectionCache::CheckRecords(const Config& config, const Undo& undo) const {
  RecordwiseCheck::Fn check = RecordwiseCheckOf(config);
  if (check == nullptr || check != checked_by_) return config.ValidateRecords(view_);
  // The changed records in view order, so that the first failure is the one
  // a scan of the whole view would meet first.
  std::vector<const Record*> changed;
  changed.reserve(undo.changed.size() + undo.inserted.size());
  for (std::string_view id : undo.changed) changed.push_back(&view_.records[FindRecord(id)]);
  for (std::string_view id : undo.inserted) changed.push_back(&view_.records[FindRecord(id)]);
  std::sort(changed.begin(), changed.end());
  for (const Record* record : changed) OW_RETURN_IF_ERROR(check(*record));
  return Ok();
}

void ProjectionCache::Rollback(Undo& undo) {
  if (!undo.inserted.empty()) {
    std::erase_if(view_.records, [&](const Record& r) {
      return std::binary_search(undo.inserted.begin(), undo.inserted.end(), std::string_view(r.id));
    });
    slots_.Build(view_.records);
  }
  // Appended versions out, the last one first. Every field that gained a
  // version still has it, so none is missing here.
  for (auto a = undo.appended.rbegin(); a != undo.appended.rend(); ++a) {
    const FieldEdit& edit = undo.edits[a->edit];
    Fields& fields = view_.records[static_cast<size_t>(edit.record)].fields;
    auto field = fields.find(edit.field);
    if (field == fields.end()) continue;
    std::vector<Version>& list = field->second;
    for (auto v = list.end(); v != list.begin();) {
      --v;
      if (v->id == a->op->id && v->value == a->op->value && v->author == a->author &&
          v->source == a->op->source) {
        list.erase(v);
        break;
      }
    }
  }
  // Fields the fold emptied and removed come back first, a record's in one
  // merge; then the replaced versions go back in order.
  std::vector<std::pair<ptrdiff_t, std::string_view>> gone_by_slot;
  for (const FieldEdit& edit : undo.edits) {
    if (edit.record < 0 || edit.removed_end == edit.removed_begin) continue;
    if (!view_.records[static_cast<size_t>(edit.record)].fields.contains(edit.field)) {
      gone_by_slot.emplace_back(edit.record, edit.field);
    }
  }
  std::sort(gone_by_slot.begin(), gone_by_slot.end());
  std::vector<ptrdiff_t> gone_records;
  std::vector<std::pair<uint32_t, std::string_view>> gone;
  for (const auto& [slot, field] : gone_by_slot) {
    if (gone_records.empty() || gone_records.back() != slot) gone_records.push_back(slot);
    gone.emplace_back(static_cast<uint32_t>(gone_records.size() - 1), field);
  }
  AddFields(gone, gone_records,
            [&](ptrdiff_t slot) -> Record& { return view_.records[static_cast<size_t>(slot)]; });
  std::vector<ptrdiff_t> emptied;
  for (auto edit = undo.edits.rbegin(); edit != undo.edits.rend(); ++edit) {
    if (edit->record < 0) continue;
    Fields& fields = view_.records[static_cast<size_t>(edit->record)].fields;
    auto field = fields.find(edit->field);
    if (field == fields.end()) continue;
    std::vector<Version>& list = field->second;
    if (edit->removed_end > edit->removed_begin) {
      const size_t mid = list.size();
      for (uint32_t i = edit->removed_begin; i < edit->removed_end; ++i) {
        list.push_back(std::move(undo.removed[i]));
      }
      std::inplace_merge(list.begin(), list.begin() + static_cast<ptrdiff_t>(mid), list.end(),
                         VersionLess);
    }
    if (list.empty()) emptied.push_back(edit->record);
  }
  EraseEmptyFields(view_.records, emptied);
  for (auto k = undo.kinds.rbegin(); k != undo.kinds.rend(); ++k) {
    view_.records[k->first].kind = std::move(k->second);
  }
  view_.changes = undo.changes;
  view_.user = std::move(undo.user);
}

Result<const View*> ProjectionCache::Update(const Config& config, const Members& members,
                                            objecttree::ObjectTree& tree, std::string_view user) {
  TreeChangeReader reader(tree);
  return Update(config, members, reader, user);
}

// What one fold learns on its way: the new changes, their models, the new
// operations with their signers, and the indexes the checks build over them.
struct ProjectionCache::Fold {
  // The signers of the new changes: a key's account text is its encoding,
  // so each account is one signer.
  struct Signer {
    objecttree::PubKey identity;
    std::string account;
    const std::string* name;  // the member's user name
  };

  // The changes reachable from the heads that were not folded yet, from the
  // heads backwards.
  std::vector<objecttree::Change> collected;
  std::unordered_set<std::string> collected_ids;
  // Their models, oldest change first; decoding stops at the first failure.
  std::vector<Result<std::any>> models;
  size_t operation_bound = 0;  // operations in the decoded models
  // The new operations, oldest changes first, with their hashes; beside them,
  // each one's signer (index into `signers`).
  std::vector<Pending> fresh;
  std::vector<uint32_t> fresh_signer;
  // The new operations by identifier: positions in `fresh`, whose operations
  // hold the identifiers.
  internal::PositionTable fresh_index;
  internal::IdTable<std::string_view> fresh_kinds;
  std::vector<OperationBatch> batches;
  std::vector<Signer> signers;

  const uint32_t* FindFresh(std::string_view id, uint64_t hash) const {
    return fresh_index.Find(hash, id,
                            [&](uint32_t at) { return std::string_view(fresh[at].op->id); });
  }
  void AddFresh(const Pending& p, uint32_t signer) {
    fresh_index.Insert(p.id_hash, p.op->id, static_cast<uint32_t>(fresh.size()),
                       [&](uint32_t at) { return std::string_view(fresh[at].op->id); });
    fresh.push_back(p);
    fresh_signer.push_back(signer);
  }
};

Result<void> ProjectionCache::CollectNewChanges(ChangeReader& tree, Fold& fold) const {
  const std::string& root_id = tree.Id();
  auto folded = [&](const std::string& id) { return filled_ ? seen_.contains(id) : id == root_id; };
  std::vector<std::string> stack(tree.Heads().begin(), tree.Heads().end());
  while (!stack.empty()) {
    std::string id = std::move(stack.back());
    stack.pop_back();
    if (folded(id) || fold.collected_ids.contains(id)) continue;
    OW_ASSIGN_OR_RETURN(objecttree::Change change, tree.GetChange(id));
    change.data.clear();
    change.data.shrink_to_fit();
    change.model.reset();
    for (const std::string& prev : change.previous_ids) stack.push_back(prev);
    fold.collected_ids.insert(std::move(id));
    fold.collected.push_back(std::move(change));
  }
  return Ok();
}

void ProjectionCache::DecodeNewChanges(ChangeReader& tree, Fold& fold) {
  // The models first, so that the fold's tables are sized once for all new
  // operations instead of growing step by step. Decoding stops at the first
  // failure; AcceptChange reports it where it meets that change, after the
  // checks of every change before it.
  const objecttree::ChangeDecoder decoder = DecodeOperationBatch;
  if (fold.collected.size() > 1) {
    std::vector<std::string> ids;
    ids.reserve(fold.collected.size());
    for (const objecttree::Change& change : fold.collected) ids.push_back(change.id);
    tree.DecodeAhead(ids, decoder);
  }
  fold.models.reserve(fold.collected.size());
  for (auto change = fold.collected.rbegin(); change != fold.collected.rend(); ++change) {
    fold.models.push_back(tree.DecodeChange(change->id, decoder));
    if (!fold.models.back().ok()) break;
    if (const OperationBatch* b = std::any_cast<OperationBatch>(&*fold.models.back()); b && *b) {
      fold.operation_bound += (*b)->size();
    }
  }
  fold.fresh.reserve(fold.operation_bound);
  fold.fresh_signer.reserve(fold.operation_bound);
  fold.fresh_index.reserve(fold.operation_bound);
}

Result<uint32_t> ProjectionCache::SignerOf(const Members& members, const objecttree::Change& change,
                                           Fold& fold) {
  // Signers repeat: each one's account text is made and looked up once.
  for (size_t i = 0; i < fold.signers.size(); ++i) {
    if (fold.signers[i].identity == change.identity) return static_cast<uint32_t>(i);
  }
  auto known = std::find_if(account_texts_.begin(), account_texts_.end(),
                            [&](const auto& k) { return k.first == change.identity; });
  if (known == account_texts_.end()) {
    if (account_texts_.size() == kAccountTexts) account_texts_.clear();
    known = account_texts_.emplace(account_texts_.end(), change.identity, change.Account());
  }
  std::string account = known->second;
  auto member = members.find(account);
  if (member == members.end()) return Error::Plain(pe::kUnauthorizedIdentity);
  fold.signers.push_back({change.identity, std::move(account), &member->second});
  return static_cast<uint32_t>(fold.signers.size() - 1);
}

Result<void> ProjectionCache::AcceptChange(const Config& config, const Members& members,
                                           const objecttree::Change& change,
                                           Result<std::any> decoded, Fold& fold) {
  if (change.data_type != config.namespace_name || change.is_snapshot) {
    return Error::Plain(pe::kUnsupportedChange);
  }
  OW_ASSIGN_OR_RETURN(const uint32_t signer, SignerOf(members, change, fold));
  OW_ASSIGN_OR_RETURN(std::any model, std::move(decoded));
  const OperationBatch* batch = std::any_cast<OperationBatch>(&model);
  if (batch == nullptr || *batch == nullptr) return Error::Plain(pe::kInvalidOperationModel);
  if ((*batch)->size() > kMaxBatchOperations) return Error::Plain(pe::kBatchTooLarge);
  fold.batches.push_back(*batch);
  // The identifiers are hashed first so that the look-ups below can ask for
  // their slots a few operations ahead: new identifiers land anywhere in
  // tables of every operation, and each look-up would otherwise wait for
  // memory in turn.
  const std::vector<Operation>& ops = **batch;
  std::vector<uint64_t> id_hashes(ops.size());
  for (size_t i = 0; i < ops.size(); ++i) id_hashes[i] = internal::HashId(ops[i].id);
  const std::string& account = fold.signers[signer].account;
  for (size_t i = 0; i < ops.size(); ++i) {
    if (i + internal::kLookAhead < ops.size()) {
      ops_.Prefetch(id_hashes[i + internal::kLookAhead]);
      fold.fresh_index.Prefetch(id_hashes[i + internal::kLookAhead]);
    }
    const Operation& op = ops[i];
    OW_RETURN_IF_ERROR(config.ValidateOperation(op));
    const uint64_t id_hash = id_hashes[i];
    if (const OpEntry known = ops_.Find(op.id, id_hash); known.op != nullptr) {
      if (!SameOperation(*known.op, op) || names_[known.account] != account) {
        return Error::Plain(pe::kOperationIDReused);
      }
      continue;
    }
    if (const uint32_t* known = fold.FindFresh(op.id, id_hash)) {
      if (!SameOperation(*fold.fresh[*known].op, op) || fold.fresh_signer[*known] != signer) {
        return Error::Plain(pe::kOperationIDReused);
      }
      continue;
    }
    const uint64_t record_hash = internal::HashId(op.record);
    std::string_view kind;
    if (const std::string_view* k = kinds_.Find(op.record, record_hash)) {
      kind = *k;
    } else if (const std::string_view* f = fold.fresh_kinds.Find(op.record, record_hash)) {
      kind = *f;
    }
    if (!kind.empty() && kind != op.kind) return Error::Plain(pe::kRecordKindImmutable);
    if (kind.empty()) fold.fresh_kinds.TryEmplace(op.record, record_hash, op.kind);
    fold.AddFresh({&op, *fold.signers[signer].name, record_hash, id_hash}, signer);
  }
  return Ok();
}

Result<void> ProjectionCache::CheckNewReplacements(Fold& fold) const {
  std::vector<const Operation*> fresh_ops;
  fresh_ops.reserve(fold.fresh.size());
  for (const Pending& n : fold.fresh) fresh_ops.push_back(n.op);
  // The walk looks an identifier up among the new operations, then among the
  // accepted ones: it is hashed once for both.
  std::string_view last_id;
  uint64_t last_hash = 0;
  auto hash_of = [&](std::string_view id) {
    if (id.data() != last_id.data() || id.size() != last_id.size()) {
      last_id = id;
      last_hash = internal::HashId(id);
    }
    return last_hash;
  };
  return internal::CheckReplacements(
      fresh_ops,
      // Every replaced id is looked up here once: a new operation found is
      // one that the application skips.
      [&](std::string_view id) -> ptrdiff_t {
        const uint32_t* at = fold.FindFresh(id, hash_of(id));
        if (at == nullptr) return -1;
        fold.fresh[*at].replaced = true;
        return static_cast<ptrdiff_t>(*at);
      },
      [&](std::string_view id) -> const Operation* { return ops_.Find(id, hash_of(id)).op; },
      [&](const Operation& op) {
        if (!op.replaces) return;
        for (const SharedText& r : *op.replaces) {
          const uint64_t hash = internal::HashId(r);
          fold.fresh_index.Prefetch(hash);
          ops_.Prefetch(hash);
        }
      });
}

void ProjectionCache::MarkDigestStale(const Undo& undo) {
  for (const auto* ids : {&undo.changed, &undo.inserted}) {
    for (std::string_view id : *ids) {
      if (!digest_stale_ || id < stale_from_) stale_from_ = std::string(id);
      digest_stale_ = true;
      journal_.Note(id);
    }
  }
}

void ProjectionCache::CommitFold(Fold& fold, const std::string& root_id,
                                 const std::vector<std::string>& heads) {
  if (!filled_) {
    seen_.insert(root_id);
    filled_ = true;
  }
  seen_.merge(fold.collected_ids);
  // Names are interned per signer, not per operation.
  std::vector<uint32_t> account_names;
  std::vector<uint32_t> author_names;
  account_names.reserve(fold.signers.size());
  author_names.reserve(fold.signers.size());
  for (const Fold::Signer& signer : fold.signers) {
    account_names.push_back(Intern(signer.account));
    author_names.push_back(Intern(*signer.name));
  }
  const std::vector<Pending>& fresh = fold.fresh;
  ops_.reserve(ops_.size() + fresh.size());
  for (size_t i = 0; i < fresh.size(); ++i) {
    if (i + internal::kLookAhead < fresh.size()) {
      ops_.Prefetch(fresh[i + internal::kLookAhead].id_hash);
    }
    const uint32_t signer = fold.fresh_signer[i];
    ops_.Insert(fresh[i].id_hash,
                OpEntry{fresh[i].op, author_names[signer], account_names[signer]});
  }
  kinds_.reserve(kinds_.size() + fold.fresh_kinds.size());
  fold.fresh_kinds.ForEach([&](std::string_view record, uint64_t hash, std::string_view kind) {
    kinds_.TryEmplace(record, hash, kind);
  });
  batches_.insert(batches_.end(), std::make_move_iterator(fold.batches.begin()),
                  std::make_move_iterator(fold.batches.end()));
  heads_ = heads;
}

Result<const View*> ProjectionCache::Update(const Config& config, const Members& members,
                                            ChangeReader& tree, std::string_view user) {
  const std::vector<std::string>& tree_heads = tree.Heads();
  if (filled_ && tree_heads == heads_) {
    if (view_.user != user) view_.user = std::string(user);
    return &view_;
  }
  if (filled_ && !tree.HasChanges(heads_)) Reset();

  Fold fold;
  OW_RETURN_IF_ERROR(CollectNewChanges(tree, fold));
  DecodeNewChanges(tree, fold);
  // Oldest changes first (the collection ran from the heads backwards; any
  // order gives the same result).
  size_t change_index = 0;
  for (auto change = fold.collected.rbegin(); change != fold.collected.rend();
       ++change, ++change_index) {
    Result<std::any> model = change_index < fold.models.size()
                                 ? std::move(fold.models[change_index])
                                 : Result<std::any>(std::any());
    OW_RETURN_IF_ERROR(AcceptChange(config, members, *change, std::move(model), fold));
  }
  OW_RETURN_IF_ERROR(CheckNewReplacements(fold));

  Undo undo = ApplyInPlace(fold.fresh, static_cast<int64_t>(fold.fresh.size()), user, true);
  if (Result<void> valid = CheckRecords(config, undo); !valid.ok()) {
    Rollback(undo);
    return std::move(valid).error();
  }
  checked_by_ = RecordwiseCheckOf(config);
  MarkDigestStale(undo);
  CommitFold(fold, tree.Id(), tree_heads);
  return &view_;
}

Result<std::vector<ProjectionCache::Pending>> ProjectionCache::CheckLocal(
    const Config& config, std::string_view user, const std::vector<Operation>& operations) const {
  if (operations.size() > kMaxBatchOperations) return Error::Plain(pe::kBatchTooLarge);
  // The accepted operations, in the form the application takes; the batch's
  // index holds their positions, so that a replaced one is marked in place.
  std::vector<Pending> pending;
  internal::IdTable<uint32_t> batch;
  internal::IdTable<std::string_view> batch_kinds;
  // An accepted operation of that id, or nullptr; *in_batch tells whether it
  // is one of this batch's (a position in `pending`) or an earlier one.
  auto known = [&](std::string_view id, const uint32_t** in_batch) -> const Operation* {
    const uint64_t hash = internal::HashId(id);
    *in_batch = nullptr;
    if (const Operation* op = ops_.Find(id, hash).op) return op;
    *in_batch = batch.Find(id, hash);
    return *in_batch == nullptr ? nullptr : pending[**in_batch].op;
  };
  for (const Operation& op : operations) {
    OW_RETURN_IF_ERROR(config.ValidateOperation(op));
    const uint32_t* in_batch = nullptr;
    if (const Operation* other = known(op.id, &in_batch)) {
      if (SameOperation(*other, op)) continue;
      return Error::Plain(pe::kOperationIDReused);
    }
    const uint64_t record_hash = internal::HashId(op.record);
    std::string_view kind;
    if (const std::string_view* k = kinds_.Find(op.record, record_hash)) {
      kind = *k;
    } else if (const std::string_view* b = batch_kinds.Find(op.record, record_hash)) {
      kind = *b;
    }
    if (!kind.empty() && kind != op.kind) return Error::Plain(pe::kRecordKindImmutable);
    if (op.replaces) {
      for (const SharedText& r : *op.replaces) {
        const Operation* target = r == op.id ? nullptr : known(r, &in_batch);
        if (target == nullptr || target->record != op.record || target->kind != op.kind ||
            target->field != op.field) {
          return Error::Plain(pe::kInvalidReplacedVersion);
        }
        if (in_batch != nullptr) pending[*in_batch].replaced = true;
      }
    }
    if (kind.empty()) batch_kinds.TryEmplace(op.record, record_hash, op.kind);
    batch.TryEmplace(op.id, internal::HashId(op.id), static_cast<uint32_t>(pending.size()));
    pending.push_back({&op, user});
  }
  return pending;
}

Result<std::vector<Operation>> ProjectionCache::Prepare(const Config& config, std::string_view user,
                                                        const std::vector<Operation>& operations) {
  OW_ASSIGN_OR_RETURN(std::vector<Pending> pending, CheckLocal(config, user, operations));
  Undo undo = ApplyInPlace(pending, static_cast<int64_t>(pending.size()), user, true);
  Result<void> valid = CheckRecords(config, undo);
  Rollback(undo);
  if (!valid.ok()) return std::move(valid).error();

  std::vector<Operation> result;
  result.reserve(pending.size());
  for (const Pending& p : pending) result.push_back(*p.op);
  return result;
}

Result<ProjectionCache::Held> ProjectionCache::Hold(const Config& config, std::string_view user,
                                                    const std::vector<Operation>& operations) {
  OW_ASSIGN_OR_RETURN(std::vector<Pending> pending, CheckLocal(config, user, operations));
  Held held;
  std::vector<Operation> accepted;
  accepted.reserve(pending.size());
  for (const Pending& p : pending) accepted.push_back(*p.op);
  held.operations = accepted.size();
  held.payload = json::Encode(accepted);
  // The batch a fold of the written change would decode. Only a batch that
  // reads back as it was written stays applied: a text the writer repaired
  // would make the view differ from what every other replica folds.
  Result<std::vector<Operation>> decoded = DecodeOperations(held.payload);
  if (!decoded.ok() || *decoded != accepted) {
    Undo undo = ApplyInPlace(pending, static_cast<int64_t>(pending.size()), user, true);
    Result<void> valid = CheckRecords(config, undo);
    Rollback(undo);
    if (!valid.ok()) return std::move(valid).error();
    held.kept = false;
    return held;
  }
  auto batch = std::make_shared<const std::vector<Operation>>(std::move(decoded).value());
  for (size_t i = 0; i < pending.size(); ++i) pending[i].op = &(*batch)[i];
  Undo undo = ApplyInPlace(pending, static_cast<int64_t>(pending.size()), user, true);
  if (Result<void> valid = CheckRecords(config, undo); !valid.ok()) {
    Rollback(undo);
    return std::move(valid).error();
  }
  held.batch = batch;
  held.kept = true;
  held_ = HeldFold{std::move(undo), std::move(batch), RecordwiseCheckOf(config)};
  return held;
}

void ProjectionCache::CommitHeld(const std::string& change_id, std::string_view account,
                                 std::string_view user, const std::vector<std::string>& heads) {
  if (!held_) return;
  HeldFold held = std::move(*held_);
  held_.reset();
  seen_.insert(change_id);
  const uint32_t author = Intern(user);
  const uint32_t account_name = Intern(account);
  const std::vector<Operation>& ops = *held.batch;
  ops_.reserve(ops_.size() + ops.size());
  for (const Operation& op : ops) {
    ops_.Insert(internal::HashId(op.id), OpEntry{&op, author, account_name});
    kinds_.TryEmplace(op.record, internal::HashId(op.record), op.kind);
  }
  batches_.push_back(std::move(held.batch));
  checked_by_ = held.checked_by;
  MarkDigestStale(held.undo);
  heads_ = heads;
}

void ProjectionCache::DropHeld() {
  if (!held_) return;
  Rollback(held_->undo);
  held_.reset();
}

ProjectionCache::Projection ProjectionCache::Project(const std::vector<Operation>& operations,
                                                     const std::vector<std::string>& authors,
                                                     std::string_view user) {
  std::vector<Pending> pending;
  pending.reserve(operations.size());
  for (size_t i = 0; i < operations.size(); ++i) {
    pending.push_back({&operations[i], i < authors.size() ? std::string_view(authors[i]) : ""});
  }
  Undo undo = ApplyInPlace(pending, static_cast<int64_t>(operations.size()), user, false);
  Projection out;
  out.view = CopyView(view_);
  // Records merged in moved the changed ones: find them by id.
  for (std::string_view id : undo.changed) {
    out.changed.emplace(std::string(id), view_.records[FindRecord(id)]);
  }
  for (std::string_view id : undo.inserted) {
    out.changed.emplace(std::string(id), view_.records[FindRecord(id)]);
  }
  Rollback(undo);
  return out;
}

std::string ProjectionCache::Digest() {
  if (!digest_.empty() && !digest_stale_) return digest_;
  const std::vector<Record>& records = view_.records;
  // Go on from the last mark before the first changed record: everything
  // before it is as it was when the mark was made.
  size_t start = 0;
  std::optional<internal::DigestWriter> writer;
  if (!digest_.empty()) {
    size_t keep =
        std::upper_bound(digest_marks_.begin(), digest_marks_.end(), stale_from_,
                         [](const std::string& id, const DigestMark& m) { return id < m.record; }) -
        digest_marks_.begin();
    for (; keep > 0; --keep) {
      const DigestMark& mark = digest_marks_[keep - 1];
      const ptrdiff_t at = FindRecord(mark.record);
      if (at >= 0 && static_cast<size_t>(at) % kDigestStride == 0) {
        start = static_cast<size_t>(at);
        writer.emplace(mark.state, start);
        break;
      }
    }
    digest_marks_.resize(keep);
  } else {
    digest_marks_.clear();
  }
  if (!writer) {
    start = 0;
    writer.emplace();
  }
  // The view is sorted by id and every version list by version id, which is
  // the digest's order: records are encoded as they stand.
  auto at = [&](size_t k) { return k < records.size() ? &records[k] : nullptr; };
  for (size_t i = start; i < records.size(); ++i) {
    internal::PrefetchRecordsAhead(at, i);
    if (i > start && i % kDigestStride == 0) {
      digest_marks_.push_back({records[i].id, writer->Mark()});
    }
    internal::AppendRecordJSON(&writer->buffer(), records[i]);
    writer->EndRecord();
  }
  digest_ = writer->FinishHex();
  digest_stale_ = false;
  stale_from_.clear();
  return digest_;
}

View ProjectionCache::CopyView(const View& view) {
  View copy;
  copy.records.reserve(view.records.size());
  for (const Record& r : view.records) copy.records.push_back(r);
  copy.changes = view.changes;
  copy.user = view.user;
  return copy;
}

}  // namespace ow::synccore
