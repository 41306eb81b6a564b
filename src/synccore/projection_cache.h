// ProjectionCache: folds the changes of a workspace's object tree into a View
// and decides whether the tree's content is acceptable at all.
//
// The cache folds incrementally: an update reads only the changes that are not
// folded yet (none when the heads have not moved), validates only the new
// operations and walks replacement chains only until they reach an operation
// that was accepted before. The rules checked here are the authorisation and
// consistency rules of the whole system: only members may write, an operation
// may only replace an accepted operation of the same record, kind and field,
// replacements never form a cycle, a record never changes kind and an
// operation identifier is never reused for something else.
//
// Layout. The view is kept in place: `view()` is the cache's own sorted record
// list, so an update touches only the fields its new operations change (edited
// where they stand, replaced versions moved into an undo log kept per field;
// new records are merged in). A failed update or a Prepare() undoes exactly
// that. Accepted operations are not copied: the cache keeps the decoded,
// immutable operation batches alive (shared with the tree's decoded models and
// with copies of the cache) and indexes them by identifier in flat
// open-addressing tables.
//
// Thread-safety: none inside. The owner (the change engine or the replica)
// calls every method while it holds its tree's exclusive lock, and hands out
// views only as copies made with CopyView(). Copies of a cache share nothing
// mutable (the operation batches they share are immutable).
#pragma once

#include <any>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/result.h"
#include "objecttree/object_tree.h"
#include "synccore/change_journal.h"
#include "synccore/config.h"
#include "synccore/id_tables.h"
#include "synccore/model.h"
#include "synccore/operation_decoder.h"
#include "synccore/projection_errors.h"
#include "synccore/records_digest.h"

namespace ow::synccore {

// Account text (of a public signing key) -> the member's user name.
using Members = std::map<std::string, std::string>;

// A records hook whose rule looks at one record at a time: a view passes when
// each of its records passes, and the first record (in view order) that fails
// gives the error. Stored in Config::validate_records it behaves like any
// other hook, but it tells the cache that the rule spans no records, so a fold
// checks only the records it changed (the others passed the same check when
// they last changed). A hook of any other type is run on the whole view.
struct RecordwiseCheck {
  using Fn = Result<void> (*)(const Record&);
  Fn check = nullptr;

  Result<void> operator()(const View& view) const {
    for (const Record& record : view.records) {
      Result<void> r = check(record);
      if (!r.ok()) return r;
    }
    return Ok();
  }
};

// The record-wise check inside `config`'s records hook, or nullptr when the
// hook is unset or of another type.
RecordwiseCheck::Fn RecordwiseCheckOf(const Config& config);

// Largest number of operations in one change or one local batch.
inline constexpr size_t kMaxBatchOperations = 200;

// What the cache reads from a tree. TreeChangeReader reads an ObjectTree;
// tests wrap it to count reads.
class ChangeReader {
 public:
  virtual ~ChangeReader() = default;
  // The root change's identifier.
  virtual const std::string& Id() const = 0;
  virtual const std::vector<std::string>& Heads() const = 0;
  virtual bool HasChanges(const std::vector<std::string>& ids) const = 0;
  // One change's header (its data and model may be left out); errors of the
  // tree are returned unchanged.
  virtual Result<objecttree::Change> GetChange(std::string_view id) = 0;
  // The model of change `id` made by `decoder` (the tree keeps models, so a
  // change is decoded once).
  virtual Result<std::any> DecodeChange(std::string_view id,
                                        const objecttree::ChangeDecoder& decoder) = 0;
  // Told which changes are about to be decoded, in case the reader can
  // decode them ahead more cheaply (on several threads). The default does
  // nothing.
  virtual void DecodeAhead(std::span<const std::string> ids,
                           const objecttree::ChangeDecoder& decoder) {
    (void)ids;
    (void)decoder;
  }
};

// ChangeReader over an ObjectTree. REQUIRES: the tree lock is held while any
// method runs.
class TreeChangeReader : public ChangeReader {
 public:
  explicit TreeChangeReader(objecttree::ObjectTree& tree) : tree_(tree) {}
  const std::string& Id() const override { return tree_.Id(); }
  const std::vector<std::string>& Heads() const override { return tree_.Heads(); }
  bool HasChanges(const std::vector<std::string>& ids) const override {
    return tree_.HasChanges(ids);
  }
  Result<objecttree::Change> GetChange(std::string_view id) override;
  Result<std::any> DecodeChange(std::string_view id,
                                const objecttree::ChangeDecoder& decoder) override;
  void DecodeAhead(std::span<const std::string> ids,
                   const objecttree::ChangeDecoder& decoder) override {
    tree_.DecodeAhead(ids, decoder);
  }

 private:
  objecttree::ObjectTree& tree_;
};

// A changed record produced by Project(): its new content.
using ChangedRecords = std::map<std::string, Record>;

class ProjectionCache {
 public:
  ProjectionCache() = default;
  ProjectionCache(const ProjectionCache&) = default;
  ProjectionCache& operator=(const ProjectionCache&) = default;
  ProjectionCache(ProjectionCache&&) = default;
  ProjectionCache& operator=(ProjectionCache&&) = default;

  // Brings the cache up to date with `tree` and returns the current view. The
  // view is the cache's own: it stays valid until the next call that changes
  // the cache, and callers copy it (CopyView) before the tree lock is
  // released. On error the cache keeps its previous content, except that a
  // cache whose remembered heads the tree no longer holds is emptied first.
  Result<const View*> Update(const Config& config, const Members& members, ChangeReader& tree,
                             std::string_view user);
  Result<const View*> Update(const Config& config, const Members& members,
                             objecttree::ObjectTree& tree, std::string_view user);

  // Checks a local batch written by `user` and returns the operations it
  // really adds (possibly none). Runs the records hook on the view that would
  // result. Leaves the cache as it was.
  Result<std::vector<Operation>> Prepare(const Config& config, std::string_view user,
                                         const std::vector<Operation>& operations);

  // Prepare() for a batch about to be written as a change: `payload` is the
  // change's data (the canonical JSON of the operations it really adds).
  // When `kept`, the batch stays applied to the view until CommitHeld() (the
  // change was added to the tree) or DropHeld() (it was not); otherwise the
  // cache is as it was and the next Update() folds the change. Nothing else
  // may change the cache in between.
  struct Held {
    size_t operations = 0;  // how many it really adds
    std::string payload;
    OperationBatch batch;  // the change's model, when kept
    bool kept = false;
  };
  Result<Held> Hold(const Config& config, std::string_view user,
                    const std::vector<Operation>& operations);
  // The held batch was added to the tree as change `change_id`, signed by
  // `account` (the member `user`); `heads` are the tree's heads now. The cache
  // takes the change as folded.
  void CommitHeld(const std::string& change_id, std::string_view account, std::string_view user,
                  const std::vector<std::string>& heads);
  void DropHeld();

  // The view that results from adding `operations` (authored by
  // `authors[i]`) to the cached records, and the records they change. The
  // operations are taken as they are: no check runs. Leaves the cache as it
  // was.
  struct Projection {
    View view;
    ChangedRecords changed;
  };
  Projection Project(const std::vector<Operation>& operations,
                     const std::vector<std::string>& authors, std::string_view user);

  // A deep copy of `view`: new record list, field maps, version lists and
  // sources.
  static View CopyView(const View& view);

  // True until the first successful update.
  bool empty() const { return !filled_; }
  // The view of the last successful update (empty view while empty()).
  const View& view() const { return view_; }
  // The tree heads at the last successful update.
  const std::vector<std::string>& heads() const { return heads_; }
  // Number of accepted operations.
  size_t operation_count() const { return ops_.size(); }
  // The accepted operation with this identifier, or nullptr.
  const Operation* FindOperation(std::string_view id) const;
  // Calls f(operation, author) for every accepted operation, in no
  // particular order.
  template <typename F>
  void ForEachOperation(F f) const {
    ops_.ForEach([&](const OpEntry& e) { f(*e.op, std::string_view(names_[e.author])); });
  }
  // The author and the signing account of an accepted operation ("" when
  // unknown).
  std::string_view AuthorOf(std::string_view id) const;
  std::string_view AccountOf(std::string_view id) const;
  // RecordsDigest(view().records). The digest is kept between calls with the
  // hash state before every kDigestStride-th record, so that a call after a
  // change encodes and hashes only from the first changed record on, and a
  // call after none returns the kept digest.
  std::string Digest();
  static constexpr size_t kDigestStride = 64;
  // The records each committed change touched, for consumers that re-read
  // only those (see ChangeJournal).
  const ChangeJournal& journal() const { return journal_; }
  // Sets the user the view carries (a copy made for another user).
  void SetUser(std::string user) { view_.user = std::move(user); }
  // Empties the cache.
  void Reset();

 private:
  using OpEntry = internal::OperationEntry;  // author and account index names_
  // One operation of a fold or a batch, with its author's user name.
  struct Pending {
    const Operation* op;
    std::string_view author;
    uint64_t record_hash = 0;  // internal::HashId(op->record), 0 when not taken yet
    uint64_t id_hash = 0;      // internal::HashId(op->id), 0 when not taken yet
    bool replaced = false;     // another operation of the set replaces this one (checked folds)
  };
  // What an in-place projection changed, so that it can be undone. Undo is
  // kept per field, not per record: a field's replaced versions are moved out
  // into `removed`, its appended versions are named in `appended`, and
  // nothing else of a record is copied.
  struct FieldEdit {
    ptrdiff_t record;  // slot in view_.records (new records need no undo)
    std::string_view field;
    bool existed = false;    // the field had versions before
    bool unsorted = false;   // appends broke the order; sorted at the end
    uint32_t removed_begin;  // this field's versions in Undo::removed
    uint32_t removed_end;
  };
  struct Appended {
    uint32_t edit;  // index into Undo::edits
    const Operation* op;
    std::string_view author;
  };
  struct Undo {
    std::vector<FieldEdit> edits;           // one per touched field
    std::vector<Version> removed;           // replaced versions, grouped by edit, each group sorted
    std::vector<Appended> appended;         // versions added to fields of records that existed
    std::vector<std::string_view> changed;  // ids of records that existed and changed
    std::vector<std::string_view> inserted;             // ids of records that were added, sorted
    std::vector<std::pair<size_t, std::string>> kinds;  // slot, previous kind (when it changed)
    int64_t changes = 0;
    std::string user;
  };

  struct Fold;
  // The checks of a local batch: the operations it really adds, in order.
  Result<std::vector<Pending>> CheckLocal(const Config& config, std::string_view user,
                                          const std::vector<Operation>& operations) const;
  struct HeldFold {
    Undo undo;
    OperationBatch batch;
    RecordwiseCheck::Fn checked_by = nullptr;
  };
  std::optional<HeldFold> held_;
  struct Fold;

  // The steps of Update(), in order.
  Result<void> CollectNewChanges(ChangeReader& tree, Fold& fold) const;
  static void DecodeNewChanges(ChangeReader& tree, Fold& fold);
  // Checks one new change and its operations, and adds those not accepted
  // before to the fold.
  Result<void> AcceptChange(const Config& config, const Members& members,
                            const objecttree::Change& change, Result<std::any> model, Fold& fold);
  // The signer of `change` (index into the fold's signers), who must be a
  // member.
  Result<uint32_t> SignerOf(const Members& members, const objecttree::Change& change, Fold& fold);
  Result<void> CheckNewReplacements(Fold& fold) const;
  void MarkDigestStale(const Undo& undo);
  void CommitFold(Fold& fold, const std::string& root_id, const std::vector<std::string>& heads);

  uint32_t Intern(std::string_view name);
  const SharedText& FieldName(std::string_view name);
  // Makes the fields named in `fields` (index into `records`, name; any
  // order, repeats allowed, none present yet) empty, each record's in one
  // merge; record_at(records[i]) gives the record.
  template <typename RecordAt>
  void AddFields(const std::vector<std::pair<uint32_t, std::string_view>>& fields,
                 const std::vector<ptrdiff_t>& records, RecordAt record_at);
  // The slot of record `id` in view_.records, or -1.
  ptrdiff_t FindRecord(std::string_view id) const;
  // Applies `pending` to view_ in place; `added_operations` is how much
  // View::changes grows. `replacements_checked` says that every replaced id
  // names an operation on the replacing operation's own field, as the folds'
  // checks make sure, and that Pending::replaced is set; otherwise a replaced
  // id may name a version anywhere.
  Undo ApplyInPlace(const std::vector<Pending>& pending, int64_t added_operations,
                    std::string_view user, bool replacements_checked);
  // The steps of ApplyInPlace(), in order.
  struct Placement;
  struct ListGroups;
  Record& PlacedRecord(Placement& placement, ptrdiff_t slot);
  Placement PlaceOperations(const std::vector<Pending>& pending, Undo& undo);
  static ListGroups GroupByList(const std::vector<Pending>& pending, const Placement& placement,
                                bool replacements_checked);
  // Cleans each touched list of the versions replaced and appends the new
  // ones; returns the list of each undo edit.
  static std::vector<std::vector<Version>*> WriteVersions(const std::vector<Pending>& pending,
                                                          const Placement& placement,
                                                          ListGroups& groups,
                                                          bool replacements_checked, Undo& undo);
  void TidyFields(const Undo& undo, const std::vector<std::vector<Version>*>& lists,
                  std::vector<Record>& added);
  void MergeNewRecords(Placement& placement, Undo& undo);
  void Rollback(Undo& undo);
  // Runs the records hook on view_ after `undo`'s changes: on the changed
  // records alone when the hook is record-wise and already vouched for the
  // rest of the view, otherwise on the whole view.
  Result<void> CheckRecords(const Config& config, const Undo& undo) const;

  bool filled_ = false;
  std::vector<std::string> heads_;
  std::unordered_set<std::string> seen_;
  // Keys and values point into batches_, which are immutable and shared.
  internal::OperationTable ops_;
  internal::IdTable<std::string_view> kinds_;
  internal::SlotIndex slots_;  // of view_.records
  std::vector<OperationBatch> batches_;
  std::vector<std::string> names_;  // authors and accounts, interned
  // The account texts of the keys that signed recent changes: a text is two
  // hashes and a base-58 encoding of the key, the same every time. A
  // workspace has a handful of signers; the list starts over past
  // kAccountTexts.
  static constexpr size_t kAccountTexts = 32;
  std::vector<std::pair<objecttree::PubKey, std::string>> account_texts_;
  // The field names of view_'s records, each text made once and shared by
  // every record with that field: a look-up in a record's fields compares
  // names that stay in the cache instead of each record's own copy.
  internal::IdTable<SharedText> field_names_;  // keys view their values
  View view_;
  // Made by Digest(): the digest of view_, the hash state before each record
  // at a multiple of kDigestStride (ascending; the states are immutable and
  // shared with copies of the cache), and since then whether records changed
  // and the smallest id among them. Records before that id are as they were.
  struct DigestMark {
    std::string record;  // the first record after the mark
    internal::DigestWriter::State state;
  };
  std::string digest_;
  std::vector<DigestMark> digest_marks_;
  bool digest_stale_ = true;
  std::string stale_from_;
  // The record-wise check every record of view_ is known to pass (it ran on
  // each record when the record last changed), or nullptr when unknown.
  RecordwiseCheck::Fn checked_by_ = nullptr;
  ChangeJournal journal_;
};

}  // namespace ow::synccore
