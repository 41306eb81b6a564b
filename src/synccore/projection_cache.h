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

#include <algorithm>
#include <any>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/prefetch.h"
#include "base/result.h"
#include "objecttree/object_tree.h"
#include "synccore/config.h"
#include "synccore/model.h"

struct evp_md_ctx_st;

namespace ow::synccore {

// Account text (of a public signing key) -> the member's user name.
using Members = std::map<std::string, std::string>;

// The decoded payload of one change: its list of operations. Immutable once
// made; the tree keeps it as the change's model and the cache shares it.
using OperationBatch = std::shared_ptr<const std::vector<Operation>>;

// The operations of a change payload (the canonical JSON list of operations),
// decoded with the lenient rules of json::Decode and with its results and
// errors; the canonical form the engine writes is read by a direct path.
Result<std::vector<Operation>> DecodeOperations(std::string_view text);

// The tree decoder for change payloads: the canonical JSON list of operations
// becomes an OperationBatch. Decoding errors of the JSON reader are returned.
Result<std::any> DecodeOperationBatch(std::span<const uint8_t> data);

// The batch a decoded change model holds, or nullptr when the model is
// something else (another decoder made it, or nothing decoded it yet).
const std::vector<Operation>* OperationsOfModel(const std::any& model);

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

// The plain messages of the projection.
namespace projection_errors {
inline constexpr char kUnsupportedChange[] = "unsupported change";
inline constexpr char kUnauthorizedIdentity[] = "unauthorized identity";
inline constexpr char kInvalidOperationModel[] = "invalid operation model";
inline constexpr char kBatchTooLarge[] = "batch too large";
inline constexpr char kOperationIDReused[] = "operation ID reused";
inline constexpr char kRecordKindImmutable[] = "record kind is immutable";
inline constexpr char kCyclicReplacement[] = "cyclic replacement";
inline constexpr char kInvalidReplacement[] = "invalid replacement";
inline constexpr char kInvalidReplacedVersion[] = "invalid replaced version";
}  // namespace projection_errors

namespace internal {

// A 64-bit hash of an identifier (the bytes of a string; identifiers are
// random or name-based texts of 16 to 128 bytes). Never 0: the tables below
// mark empty slots with 0.
uint64_t HashId(std::string_view s);

// The slots of the cache's open-addressing tables: entries with a `hash`
// member (an unsigned integer; 0 marks a free slot), linear probing over a
// power-of-two capacity at most three quarters full. The hash is kept in each
// entry, so that a probe looks at a key only when the hashes agree and
// growing never hashes again. No erase: the cache's indexes only grow until
// they are cleared.
template <typename Entry>
class ProbedSlots {
 public:
  using Hash = decltype(Entry::hash);
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  void clear() {
    entries_.clear();
    size_ = 0;
  }
  // Room for `n` entries without growing.
  void reserve(size_t n) {
    size_t want = 16;
    while (3 * want < 4 * n) want *= 2;
    if (want > entries_.size()) Rehash(want);
  }
  // The entry with `hash` for which match(entry) holds, or nullptr.
  template <typename Match>
  const Entry* Find(Hash hash, Match match) const {
    if (entries_.empty()) return nullptr;
    const size_t mask = entries_.size() - 1;
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
      const Entry& e = entries_[i];
      if (e.hash == 0) return nullptr;
      if (e.hash == hash && match(e)) return &e;
    }
  }
  // The matching entry (second false), or a free one given `hash` for the
  // caller to fill in (second true). The pointer stays valid until the next
  // claim.
  template <typename Match>
  std::pair<Entry*, bool> Claim(Hash hash, Match match) {
    if (4 * (size_ + 1) > 3 * entries_.size()) {
      Rehash(entries_.empty() ? 16 : 2 * entries_.size());
    }
    const size_t mask = entries_.size() - 1;
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
      Entry& e = entries_[i];
      if (e.hash == 0) {
        e.hash = hash;
        ++size_;
        return {&e, true};
      }
      if (e.hash == hash && match(e)) return {&e, false};
    }
  }
  // Starts loading the slot where a probe for `hash` begins, for a loop that
  // knows its next keys before it looks them up.
  void Prefetch(Hash hash) const {
    if (!entries_.empty()) PrefetchLine(entries_.data() + (hash & (entries_.size() - 1)));
  }
  template <typename F>
  void ForEach(F f) const {
    for (const Entry& e : entries_) {
      if (e.hash != 0) f(e);
    }
  }

 private:
  void Rehash(size_t capacity) {
    std::vector<Entry> old = std::exchange(entries_, std::vector<Entry>(capacity));
    const size_t mask = capacity - 1;
    for (Entry& e : old) {
      if (e.hash == 0) continue;
      size_t i = e.hash & mask;
      while (entries_[i].hash != 0) i = (i + 1) & mask;
      entries_[i] = std::move(e);
    }
  }

  std::vector<Entry> entries_;
  size_t size_ = 0;
};

// A hash table of keys and values over ProbedSlots. Keys are not owned:
// string views must outlive the table. Callers pass the hash, so an
// identifier looked up in several tables is hashed once.
template <typename K, typename V>
class FlatTable {
 public:
  size_t size() const { return slots_.size(); }
  bool empty() const { return slots_.empty(); }
  void clear() { slots_.clear(); }
  // Room for `n` keys without growing.
  void reserve(size_t n) { slots_.reserve(n); }
  V* Find(const K& key, uint64_t hash) {
    return const_cast<V*>(std::as_const(*this).Find(key, hash));
  }
  const V* Find(const K& key, uint64_t hash) const {
    const Entry* e = slots_.Find(hash, [&](const Entry& x) { return x.key == key; });
    return e == nullptr ? nullptr : &e->value;
  }
  void Prefetch(uint64_t hash) const { slots_.Prefetch(hash); }
  // The value of `key`, inserted as `value` when absent; second is true when
  // it was inserted. The pointer stays valid until the next insertion.
  std::pair<V*, bool> TryEmplace(const K& key, uint64_t hash, V value) {
    auto [e, fresh] = slots_.Claim(hash, [&](const Entry& x) { return x.key == key; });
    if (fresh) {
      e->key = key;
      e->value = std::move(value);
    }
    return {&e->value, fresh};
  }
  // Calls f(key, hash, value) for every entry, in no particular order.
  template <typename F>
  void ForEach(F f) const {
    slots_.ForEach([&](const Entry& e) { f(e.key, e.hash, e.value); });
  }

 private:
  struct Entry {
    uint64_t hash = 0;
    K key{};
    V value{};
  };
  ProbedSlots<Entry> slots_;
};

// The 32 bits of a hash that tables keeping 32 bits an entry store; never 0,
// which marks a free slot.
inline uint32_t NarrowHash(uint64_t hash) {
  const auto h = static_cast<uint32_t>(hash);
  return h == 0 ? 1 : h;
}

// Positions in a list the caller keeps, by the hash of the key at each
// position, 8 bytes an entry: the key is read from the list (`key_at(i)`)
// instead of being kept beside it. For a fold's own indexes, which hold as
// many entries as the fold has operations.
class PositionTable {
 public:
  bool empty() const { return slots_.empty(); }
  void reserve(size_t n) { slots_.reserve(n); }
  void Prefetch(uint64_t hash) const { slots_.Prefetch(NarrowHash(hash)); }
  // The position whose key is `key`, or nullptr.
  template <typename KeyAt>
  const uint32_t* Find(uint64_t hash, std::string_view key, KeyAt key_at) const {
    const Entry* e =
        slots_.Find(NarrowHash(hash), [&](const Entry& x) { return key_at(x.at) == key; });
    return e == nullptr ? nullptr : &e->at;
  }
  // Adds position `at` of `key` unless the key has one already.
  template <typename KeyAt>
  void Insert(uint64_t hash, std::string_view key, uint32_t at, KeyAt key_at) {
    auto [e, fresh] =
        slots_.Claim(NarrowHash(hash), [&](const Entry& x) { return key_at(x.at) == key; });
    if (fresh) e->at = at;
  }

 private:
  struct Entry {
    uint32_t hash = 0;  // 0: free
    uint32_t at = 0;
  };
  ProbedSlots<Entry> slots_;
};

// An accepted operation with its author and signing account (indexes into
// the cache's interned names); `op` is nullptr for none.
struct OperationEntry {
  const Operation* op = nullptr;
  uint32_t author = 0;
  uint32_t account = 0;
};

// Accepted operations by identifier, 16 bytes an entry (the table holds every
// operation of a workspace): the identifier is read from the operation
// instead of being kept beside it, the hash is kept in 32 bits, and the
// author and account are one index into the few pairs that sign operations.
// A probe reads the operation only when the kept hashes agree.
class OperationTable {
 public:
  size_t size() const { return slots_.size(); }
  void clear() {
    slots_.clear();
    signers_.clear();
  }
  void reserve(size_t n) { slots_.reserve(n); }
  OperationEntry Find(std::string_view id, uint64_t hash) const {
    const Entry* e = slots_.Find(NarrowHash(hash), [&](const Entry& x) { return x.op->id == id; });
    if (e == nullptr) return {};
    return {e->op, signers_[e->signer].first, signers_[e->signer].second};
  }
  void Prefetch(uint64_t hash) const { slots_.Prefetch(NarrowHash(hash)); }
  // Adds `value` under its operation's identifier unless one is there.
  void Insert(uint64_t hash, const OperationEntry& value) {
    const std::string_view id = value.op->id;
    auto [e, fresh] =
        slots_.Claim(NarrowHash(hash), [&](const Entry& x) { return x.op->id == id; });
    if (!fresh) return;
    e->op = value.op;
    e->signer = SignerIndex(value.author, value.account);
  }

 private:
  struct Entry {
    const Operation* op = nullptr;
    uint32_t hash = 0;
    uint32_t signer = 0;  // index into signers_
  };
  uint32_t SignerIndex(uint32_t author, uint32_t account) {
    const std::pair<uint32_t, uint32_t> who{author, account};
    // Operations arrive in runs of one signer.
    if (last_ < signers_.size() && signers_[last_] == who) return last_;
    for (size_t i = 0; i < signers_.size(); ++i) {
      if (signers_[i] == who) return last_ = static_cast<uint32_t>(i);
    }
    signers_.push_back(who);
    return last_ = static_cast<uint32_t>(signers_.size() - 1);
  }

  ProbedSlots<Entry> slots_;
  std::vector<std::pair<uint32_t, uint32_t>> signers_;  // author, account
  uint32_t last_ = 0;
};

// Identifier -> V, keyed by views into storage the owner keeps alive.
template <typename V>
using IdTable = FlatTable<std::string_view, V>;

// Where each record of a sorted record list stands, by record id. Entries
// hold only the hash and the slot, and a look-up compares the id in the
// list itself, so a copy of the index is valid for a copy of the list.
// Rebuilt whenever records are inserted or removed (slots move).
class SlotIndex {
 public:
  void Clear() { entries_.clear(); }
  void Build(const std::vector<Record>& records);
  // The slot of `id` in `records` (the list the index was built from), or -1.
  ptrdiff_t Find(std::string_view id, const std::vector<Record>& records) const;
  // The same with the id's HashId already taken.
  ptrdiff_t Find(std::string_view id, uint64_t hash, const std::vector<Record>& records) const;

 private:
  struct Entry {
    uint64_t hash = 0;  // 0: free
    uint32_t slot = 0;
  };
  std::vector<Entry> entries_;
};

// How many operations ahead a loop over new operations asks for the table
// slots it will probe: enough to keep several loads from memory in flight.
inline constexpr size_t kLookAhead = 8;

struct NoLookAhead {
  void operator()(const Operation&) const {}
};

// The walk over replacement chains shared by the fold and the full check:
// every new operation's replaced identifiers must name an accepted operation
// on the same record, kind and field; chains through new operations must not
// form a cycle. `find_new(id)` gives the index of a new operation or -1;
// `find_old(id)` an operation accepted earlier, or nullptr; `ahead(op)` is
// told of the operation kLookAhead places after the next one walked from,
// so that it can prefetch what the look-ups of its replaced ids will read.
template <typename FindNew, typename FindOld, typename Ahead = NoLookAhead>
Result<void> CheckReplacements(const std::vector<const Operation*>& fresh, FindNew find_new,
                               FindOld find_old, Ahead ahead = {}) {
  enum : uint8_t { kUnvisited, kInProgress, kDone };
  std::vector<uint8_t> state(fresh.size(), kUnvisited);
  struct Frame {
    size_t op;
    size_t next;
  };
  std::vector<Frame> stack;
  for (size_t start = 0; start < fresh.size(); ++start) {
    if (start + kLookAhead < fresh.size()) ahead(*fresh[start + kLookAhead]);
    if (state[start] != kUnvisited) continue;
    state[start] = kInProgress;
    stack.push_back({start, 0});
    while (!stack.empty()) {
      Frame& top = stack.back();
      const Operation& op = *fresh[top.op];
      const size_t count = op.replaces ? op.replaces->size() : 0;
      if (top.next == count) {
        state[top.op] = kDone;
        stack.pop_back();
        continue;
      }
      const SharedText& target_id = (*op.replaces)[top.next++];
      ptrdiff_t j = find_new(target_id);
      const Operation* target = j >= 0 ? fresh[j] : find_old(target_id);
      if (target == nullptr || target->record != op.record || target->kind != op.kind ||
          target->field != op.field) {
        return Error::Plain(projection_errors::kInvalidReplacement);
      }
      if (j < 0) continue;  // accepted before: its chain was checked then
      if (state[j] == kInProgress) return Error::Plain(projection_errors::kCyclicReplacement);
      if (state[j] == kUnvisited) {
        state[j] = kInProgress;
        stack.push_back({static_cast<size_t>(j), 0});
      }
    }
  }
  return Ok();
}

// The JSON of one record with its version lists as they stand, appended to
// `out`: the bytes json::Encode writes for it, which are the canonical form
// when each list is sorted by id (the digest's order; VersionsSorted() tells).
void AppendRecordJSON(std::string* out, const Record& record);
bool VersionsSorted(const Record& record);
// AppendRecordJSON for a record whose version lists may be out of order: when
// one is, appends nothing and returns false. One walk over the record instead
// of VersionsSorted's and the encoder's.
bool AppendSortedRecordJSON(std::string* out, const Record& record);

// Asks for what encoding the records after `*records[i]` will read, in steps:
// the field list of the record three ahead, the version lists of the one two
// ahead and the texts of the next one (each step reads only what the step
// before asked for). A record's texts lie wherever the operations that wrote
// them were decoded, so without this the encoder waits for memory at every
// version. `at(k)` gives the k-th record or nullptr past the end.
template <typename At>
void PrefetchRecordsAhead(At at, size_t i) {
  if (const Record* r = at(i + 3)) {
    // A field entry (name and version list) is 32 bytes: two to a line.
    static_assert(sizeof(*r->fields.begin()) == 32);
    const auto* fields = std::to_address(r->fields.begin());
    for (size_t k = 0; k < r->fields.size(); k += 2) PrefetchLine(fields + k);
    PrefetchLine(r->id.data());
  }
  if (const Record* r = at(i + 2)) {
    for (const auto& field : r->fields) PrefetchLine(field.second.data());
  }
  if (const Record* r = at(i + 1)) {
    for (const auto& field : r->fields) {
      for (const Version& v : field.second) {
        PrefetchLine(v.id.data());
        PrefetchLine(v.value.data());
      }
    }
  }
}

// SHA-256 of the canonical JSON list of records, fed one record at a time
// (each added whole, or appended to buffer() and closed with EndRecord()),
// hashed in 64 KiB pieces so that the list is never held as one text.
class DigestWriter {
 public:
  // A hash state saved by Mark(): immutable, so copies of a cache share it.
  using State = std::shared_ptr<const evp_md_ctx_st>;

  DigestWriter();
  // Goes on from `state`, saved by Mark() when `records` records were in.
  DigestWriter(const State& state, size_t records);
  ~DigestWriter();
  DigestWriter(const DigestWriter&) = delete;
  DigestWriter& operator=(const DigestWriter&) = delete;

  // Where the next record's encoding is appended.
  std::string& buffer() { return buffer_; }
  void EndRecord();
  // One record's encoding, made before.
  void AddRecord(std::string_view encoded);
  // The hash of everything so far (the separator after the last record
  // included), to go on from later.
  State Mark();
  size_t records() const { return records_; }
  // The digest as 64 lower-case hex digits. Call once.
  std::string FinishHex();

 private:
  static constexpr size_t kChunk = 1 << 16;
  void Flush();

  evp_md_ctx_st* ctx_;
  std::string buffer_;
  size_t records_ = 0;
};

}  // namespace internal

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
};

}  // namespace ow::synccore
