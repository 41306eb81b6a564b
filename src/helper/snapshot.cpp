#include "helper/snapshot.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>

namespace ow::helper {

// A snapshot file's members apart from its tasks (DecodeSnapshot reads
// those itself).
struct SnapshotHead {
  int64_t version = 0;
  int64_t revision = 0;
  std::string locale;
  std::optional<std::vector<Tag>> tags;
};

}  // namespace ow::helper

template <>
struct ow::json::Binding<ow::helper::SnapshotHead> {
  using T = ow::helper::SnapshotHead;
  static constexpr auto fields =
      std::make_tuple(Member("version", &T::version), Member("revision", &T::revision),
                      Member("locale", &T::locale), Member("tags", &T::tags));
};

namespace ow::helper {
namespace {

constexpr std::string_view kVersionKey = "{\"version\":";
constexpr std::string_view kRevisionKey = ",\"revision\":";

// A reader of the compact forms that task fields are written in (the
// canonical JSON of a tag list, a checklist or a recurrence, with plain
// ASCII texts), which gives what the generic decoder gives for them. Any
// other text (white space, escapes, other bytes, other member names or
// orders, numbers with a fraction) is refused, and the generic decoder
// reads it instead.
class CompactReader {
 public:
  explicit CompactReader(std::string_view text) : text_(text) {}

  bool Take(std::string_view token) {
    if (text_.substr(pos_, token.size()) != token) return false;
    pos_ += token.size();
    return true;
  }
  bool AtEnd() const { return pos_ == text_.size(); }

  // A string of printable ASCII without quote or backslash.
  bool String(std::string* out) {
    if (!Take("\"")) return false;
    const size_t start = pos_;
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c == '"') {
        out->assign(text_.substr(start, pos_ - start));
        ++pos_;
        return true;
      }
      if (c < 0x20 || c > 0x7E || c == '\\') return false;
      ++pos_;
    }
    return false;
  }

  bool Bool(bool* out) {
    if (Take("true")) return *out = true, true;
    if (Take("false")) return *out = false, true;
    return false;
  }

  // An integer of at most 18 digits (always within range), no leading zero.
  bool Int(int64_t* out) {
    const bool negative = Take("-");
    const size_t start = pos_;
    int64_t v = 0;
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') {
      v = v * 10 + (text_[pos_] - '0');
      ++pos_;
      if (pos_ - start > 18) return false;
    }
    const size_t digits = pos_ - start;
    if (digits == 0 || (digits > 1 && text_[start] == '0')) return false;
    if (pos_ < text_.size() && (text_[pos_] == '.' || text_[pos_] == 'e' || text_[pos_] == 'E')) {
      return false;
    }
    if (negative && v == 0) return false;  // "-0": left to the generic decoder
    *out = negative ? -v : v;
    return true;
  }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <typename T>
struct IsVector : std::false_type {};
template <typename T>
struct IsVector<std::vector<T>> : std::true_type {};

// Reads one value of type U in its compact form, as json::Binding<U> (for a
// struct: every member, in the table's order) writes it; false when the
// text is not in that form.
template <typename U>
bool CompactValue(CompactReader& r, U* out);

template <typename T, typename M>
bool CompactMember(CompactReader& r, T* obj, const json::MemberDef<T, M>& m, bool* first) {
  if ((m.flags & json::kOmitEmpty) != 0) return false;  // may be left out: not compact
  const bool read = r.Take(*first ? "\"" : ",\"") && r.Take(m.name) && r.Take("\":") &&
                    CompactValue(r, &(obj->*m.ptr));
  *first = false;
  return read;
}

template <typename U>
bool CompactValue(CompactReader& r, U* out) {
  if constexpr (std::is_same_v<U, std::string>) {
    return r.String(out);
  } else if constexpr (std::is_same_v<U, bool>) {
    return r.Bool(out);
  } else if constexpr (std::is_same_v<U, int64_t>) {
    return r.Int(out);
  } else if constexpr (IsOptional<U>::value) {
    if (r.Take("null")) {
      out->reset();
      return true;
    }
    return CompactValue(r, &out->emplace());
  } else if constexpr (IsVector<U>::value) {
    out->clear();
    if (!r.Take("[")) return false;
    if (r.Take("]")) return true;
    do {
      if (!CompactValue(r, &out->emplace_back())) return false;
    } while (r.Take(","));
    return r.Take("]");
  } else {
    if (!r.Take("{")) return false;
    bool first = true;
    const bool read =
        std::apply([&](const auto&... m) { return (CompactMember(r, out, m, &first) && ...); },
                   json::Binding<U>::fields);
    return read && r.Take("}");
  }
}

template <typename T>
bool CompactDecode(std::string_view text, T* out) {
  CompactReader r(text);
  return CompactValue(r, out) && r.AtEnd();
}

// Parses `value` (or `fallback` when it is empty) as JSON into *out, which
// holds the field's default; errors leave whatever the decoder filled in.
template <typename T>
void DecodeField(std::string_view value, std::string_view fallback, T* out) {
  std::string_view text = value.empty() ? fallback : value;
  T compact;
  if (CompactDecode(text, &compact)) {
    *out = std::move(compact);
    return;
  }
  (void)json::DecodeInto(text, out);
}

// The version whose value a field has (Record::Value): the smallest
// operation identifier, bytewise.
const synccore::Version* Winner(const std::vector<synccore::Version>& versions) {
  if (versions.empty()) return nullptr;
  const synccore::Version* best = &versions.front();
  for (size_t i = 1; i < versions.size(); ++i) {
    if (std::string_view(versions[i].id) < std::string_view(best->id)) best = &versions[i];
  }
  return best;
}

// Folds one 64-bit word into `h`. Both steps are bijections of the state,
// so two inputs of equal length that differ in one word never meet.
inline uint64_t MixWord(uint64_t h, uint64_t w) {
  h = (h ^ w) * 0x9E3779B97F4A7C15ULL;
  return h ^ (h >> 32);
}

inline uint64_t MixBytes(uint64_t h, std::string_view bytes) {
  size_t i = 0;
  for (; i + 8 <= bytes.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, bytes.data() + i, 8);
    h = MixWord(h, w);
  }
  uint64_t tail = 0;
  if (i < bytes.size()) std::memcpy(&tail, bytes.data() + i, bytes.size() - i);
  h = MixWord(h, tail);
  return MixWord(h, bytes.size());
}

// The fingerprint of a task record, which is what a task read from it
// depends on besides the previous task: the record's fields with their winning versions (an
// operation identifier fixes its value). Eight bytes a step, each text followed by its length.
//
// The previous task does not take part: reading a record over a task that
// was itself read from the same fields gives that task again (an empty
// title or a missing rollover field takes the value the task already holds),
// so a task whose record is unchanged can be kept as it is.
constexpr size_t kReadAhead = 4;

constexpr uint64_t kFingerprintSeed = 1469598103934665603ULL;

// The values a task or tag is read from, found in one pass over the record's
// fields instead of one look-up each. Each is Record::Value of its field.
struct RecordFields {
  const SharedText* title = &SharedText::Empty();
  const SharedText* completed = &SharedText::Empty();
  const SharedText* details = &SharedText::Empty();
  const SharedText* tags = &SharedText::Empty();
  const SharedText* priority = &SharedText::Empty();
  const SharedText* due_date = &SharedText::Empty();
  const SharedText* due_time = &SharedText::Empty();
  const SharedText* time_zone = &SharedText::Empty();
  const SharedText* checklist = &SharedText::Empty();
  const SharedText* recurrence = &SharedText::Empty();
  const SharedText* created_at = &SharedText::Empty();
  const SharedText* parent_id = &SharedText::Empty();
  const SharedText* rollover = &SharedText::Empty();
  const SharedText* deleted = &SharedText::Empty();
  const SharedText* name = &SharedText::Empty();
  const SharedText* color = &SharedText::Empty();
  const SharedText* icon = &SharedText::Empty();
  bool has_rollover = false;  // the field exists, with or without versions
};

// Reads the fields of `r`; with `fingerprint`, also folds every field's name
// and winning version into *fingerprint (see kFingerprintSeed), in the same pass.
RecordFields ReadFields(const synccore::Record& r, uint64_t* fingerprint = nullptr) {
  RecordFields f;
  uint64_t h = kFingerprintSeed;
  for (const auto& [field, versions] : r.fields) {
    if (fingerprint != nullptr) {
      const synccore::Version* v = Winner(versions);
      h = MixBytes(h, field);
      h = MixBytes(h, v != nullptr ? std::string_view(v->id) : std::string_view());
    }
    const SharedText** slot = nullptr;
    const std::string_view n = field;
    switch (n.size()) {
      case 4:
        if (n == "tags")
          slot = &f.tags;
        else if (n == "name")
          slot = &f.name;
        else if (n == "icon")
          slot = &f.icon;
        break;
      case 5:
        if (n == "title")
          slot = &f.title;
        else if (n == "color")
          slot = &f.color;
        break;
      case 7:
        if (n == "details")
          slot = &f.details;
        else if (n == "dueDate")
          slot = &f.due_date;
        else if (n == "dueTime")
          slot = &f.due_time;
        else if (n == "deleted")
          slot = &f.deleted;
        break;
      case 8:
        if (n == "priority")
          slot = &f.priority;
        else if (n == "timeZone")
          slot = &f.time_zone;
        else if (n == "parentId")
          slot = &f.parent_id;
        else if (n == "rollover")
          slot = &f.rollover, f.has_rollover = true;
        break;
      case 9:
        if (n == "completed")
          slot = &f.completed;
        else if (n == "checklist")
          slot = &f.checklist;
        else if (n == "createdAt")
          slot = &f.created_at;
        break;
      case 10:
        if (n == "recurrence") slot = &f.recurrence;
        break;
      default:
        break;
    }
    if (slot == nullptr) continue;
    if (const synccore::Version* v = Winner(versions)) *slot = &v->value;
  }
  if (fingerprint != nullptr) *fingerprint = h;
  return f;
}

// Reads a task record into *t, whose storage is reused from task to task.
// An empty title and a missing rollover field fall back on the previous
// task's.
void ReadTask(const synccore::Record& record, const RecordFields& f,
              std::string_view previous_title, const std::optional<bool>& previous_rollover,
              Task* t) {
  t->id = record.id;
  t->title = f.title->empty() ? previous_title : f.title->view();
  t->completed = *f.completed == "true";
  t->details = *f.details;
  t->tags.emplace();
  DecodeField(*f.tags, "[]", &t->tags);
  t->priority = ParseDecimal(*f.priority);
  t->due_date = *f.due_date;
  t->due_time.clear();
  if (!t->due_date.empty()) t->due_time = *f.due_time;
  t->time_zone = *f.time_zone;
  t->checklist.emplace();
  DecodeField(*f.checklist, "[]", &t->checklist);
  t->recurrence.reset();
  if (!t->due_date.empty()) DecodeField(*f.recurrence, "null", &t->recurrence);
  t->created_at = ParseDecimal(*f.created_at);
  t->parent_id = *f.parent_id;
  t->rollover = f.has_rollover ? std::optional<bool>(*f.rollover == "true") : previous_rollover;
}

void AppendInt(std::string* out, int64_t v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  out->append(buf, end);
}

void AppendBool(std::string* out, bool v) {
  if (v) {
    out->append("true", 4);
  } else {
    out->append("false", 5);
  }
}

std::string TagsJSON(const std::vector<Tag>& tags);

// Where the file's bytes go: appended to a string, or compared with a text
// that is already there.
struct StringSink {
  std::string* out;
  void Reserve(size_t n) { out->reserve(n); }
  void Append(std::string_view bytes) { out->append(bytes); }
};
// Hands the bytes on in pieces of about `limit`; the first error stops it.
struct PieceSink {
  const std::function<Result<void>(std::string_view)>& write;
  size_t limit;
  std::string piece;
  Result<void> status = Ok();
  void Reserve(size_t) { piece.reserve(limit); }
  void Append(std::string_view bytes) {
    if (!status.ok()) return;
    if (piece.size() + bytes.size() > limit) Flush();
    if (bytes.size() >= limit) {
      if (status.ok()) status = write(bytes);
    } else {
      piece.append(bytes);
    }
  }
  void Flush() {
    if (status.ok() && !piece.empty()) status = write(piece);
    piece.clear();
  }
};
struct CompareSink {
  std::string_view text;
  size_t at = 0;
  bool same = true;
  void Reserve(size_t) {}
  void Append(std::string_view bytes) {
    same = same && at <= text.size() && text.substr(at, bytes.size()) == bytes;
    at += bytes.size();
  }
};

// The file's JSON of a snapshot whose tasks are `tasks` (null when absent),
// with `revision`, into `out`.
template <typename Sink>
void AssembleFile(const Snapshot& s, const TaskList* tasks, int64_t revision, Sink& out) {
  size_t bytes = 128 + s.locale.size();
  if (tasks != nullptr) {
    for (const TaskList::ChunkPtr& chunk : tasks->chunks()) {
      for (const TaskList::Item& t : *chunk) bytes += t->json().size() + 1;
    }
  }
  if (s.tags) bytes += s.tags->size() * 96;
  out.Reserve(bytes);
  std::string head(kVersionKey);
  AppendInt(&head, s.version);
  head.append(kRevisionKey);
  AppendInt(&head, revision);
  head.append(",\"locale\":");
  json::AppendQuoted(&head, s.locale);
  head.append(",\"tasks\":");
  if (tasks == nullptr) head.append("null", 4);
  out.Append(head);
  if (tasks != nullptr) {
    char separator = '[';
    for (const TaskList::ChunkPtr& chunk : tasks->chunks()) {
      for (const TaskList::Item& t : *chunk) {
        out.Append(std::string_view(&separator, 1));
        separator = ',';
        out.Append(t->json());
      }
    }
    out.Append(separator == '[' ? "[]" : "]");
  }
  out.Append(",\"tags\":");
  out.Append(s.tags ? TagsJSON(*s.tags) : std::string("null"));
  out.Append("}");
}

std::string AssembleFile(const Snapshot& s, const TaskList* tasks, int64_t revision) {
  std::string out;
  StringSink sink{&out};
  AssembleFile(s, tasks, revision, sink);
  return out;
}

std::string TagsJSON(const std::vector<Tag>& tags) {
  std::string out;
  json::Writer w(&out);
  w.BeginArray();
  for (const Tag& t : tags) json::EncodeTo(w, t);
  w.EndArray();
  return out;
}

// Whether `b` encodes to the same file content as `a`, revision aside,
// decided part by part instead of on the whole text: a shared task is the
// same bytes, any other task is compared by its encoded JSON, tags by theirs.
bool SameTasksAndTags(const Snapshot& a, const Snapshot& b) {
  if (a.version != b.version || a.locale != b.locale) return false;
  if (a.tasks.has_value() != b.tasks.has_value() || a.tags.has_value() != b.tags.has_value()) {
    return false;
  }
  if (a.tasks) {
    if (a.tasks->size() != b.tasks->size()) return false;
    for (auto x = a.tasks->begin(), y = b.tasks->begin(); x != a.tasks->end(); ++x, ++y) {
      if (x.item() != y.item() && x.item()->json() != y.item()->json()) return false;
    }
  }
  return !a.tags || TagsJSON(*a.tags) == TagsJSON(*b.tags);
}

// The previous snapshot's tasks looked up by identifier. Records arrive
// sorted by identifier, and so are the previous tasks: the slot after the
// last hit is tried first, a binary search is the fallback.
class PreviousTasks {
 public:
  PreviousTasks(const Snapshot& previous, std::vector<const TaskList::Item*>* scratch)
      : index_(scratch) {
    index_->clear();
    if (!previous.tasks) return;
    index_->reserve(previous.tasks->size());
    for (const TaskList::ChunkPtr& chunk : previous.tasks->chunks()) {
      for (const TaskList::Item& t : *chunk) index_->push_back(&t);
    }
    auto by_id = [](const TaskList::Item* a, const TaskList::Item* b) {
      return (*a)->id() < (*b)->id();
    };
    if (!std::is_sorted(index_->begin(), index_->end(), by_id)) {
      std::stable_sort(index_->begin(), index_->end(), by_id);
    }
  }

  const TaskList::Item* Find(const std::string& id) {
    const std::vector<const TaskList::Item*>& index = *index_;
    // The hint holds only past a smaller identifier, so that the first of
    // repeated identifiers is found as the search finds it.
    if (next_ < index.size() && (*index[next_])->id() == id &&
        (next_ == 0 || (*index[next_ - 1])->id() < id)) {
      return index[next_++];
    }
    auto it = std::lower_bound(
        index.begin(), index.end(), id,
        [](const TaskList::Item* t, const std::string& key) { return (*t)->id() < key; });
    if (it == index.end() || (**it)->id() != id) return nullptr;
    next_ = static_cast<size_t>(it - index.begin()) + 1;
    return *it;
  }

 private:
  std::vector<const TaskList::Item*>* index_;
  size_t next_ = 0;
};

// Appends the canonical JSON of `v` (json::Encode(v)), generated from the
// same json::Binding tables: member names are written as they stand (the
// tables hold plain ones) and values straight into the string, with none of
// the generic writer's state.
template <typename U>
void AppendJSON(std::string* out, const U& v);

// The member names of json::Binding<T> as written after a previous
// member: `,"name":`, made once per type.
template <typename T>
const auto& MemberKeys() {
  static const auto keys = std::apply(
      [](const auto&... m) {
        return std::array<std::string, sizeof...(m)>{(",\"" + std::string(m.name) + "\":")...};
      },
      json::Binding<T>::fields);
  return keys;
}

template <typename T, typename M>
void AppendMember(std::string* out, const T& obj, const json::MemberDef<T, M>& m,
                  std::string_view key, bool* first) {
  const M& v = obj.*m.ptr;
  if ((m.flags & json::kOmitEmpty) != 0 && json::internal::IsEmpty(v)) return;
  if (*first) key.remove_prefix(1);
  *first = false;
  out->append(key);
  AppendJSON(out, v);
}

template <typename T, size_t... I>
void AppendMembers(std::string* out, const T& v, std::index_sequence<I...>) {
  const auto& keys = MemberKeys<T>();
  bool first = true;
  (AppendMember(out, v, std::get<I>(json::Binding<T>::fields), keys[I], &first), ...);
}

template <typename U>
void AppendJSON(std::string* out, const U& v) {
  if constexpr (std::is_same_v<U, std::string>) {
    json::AppendQuoted(out, v);
  } else if constexpr (std::is_same_v<U, bool>) {
    AppendBool(out, v);
  } else if constexpr (std::is_same_v<U, int64_t>) {
    AppendInt(out, v);
  } else if constexpr (IsOptional<U>::value) {
    if (v) {
      AppendJSON(out, *v);
    } else {
      out->append("null", 4);
    }
  } else if constexpr (IsVector<U>::value) {
    out->push_back('[');
    for (size_t i = 0; i < v.size(); ++i) {
      if (i > 0) out->push_back(',');
      AppendJSON(out, v[i]);
    }
    out->push_back(']');
  } else {
    out->push_back('{');
    AppendMembers(
        out, v, std::make_index_sequence<std::tuple_size_v<decltype(json::Binding<U>::fields)>>());
    out->push_back('}');
  }
}

// About the size of a task's JSON (member names and punctuation, the texts
// as they stand), so that encoding it grows the string at most rarely.
size_t EncodedSizeHint(const Task& t) {
  size_t n = 256 + t.id.size() + t.title.size() + t.details.size() + t.due_date.size() +
             t.due_time.size() + t.time_zone.size() + t.parent_id.size();
  if (t.tags) {
    for (const std::string& tag : *t.tags) n += tag.size() + 3;
  }
  if (t.checklist) {
    for (const ChecklistItem& c : *t.checklist) n += c.id.size() + c.title.size() + 40;
  }
  if (t.recurrence) n += t.recurrence->frequency.size() + t.recurrence->anchor.size() + 60;
  return n + n / 8;
}

std::string EncodeTask(const Task& t) {
  std::string json;
  json.reserve(EncodedSizeHint(t));
  AppendTaskJSON(t, &json);
  return json;
}

// A shared task of `t` (read from a record, or loaded from a file): its JSON
// encoded into reused storage, then kept in a string of its exact size;
// or `previous` itself when that encodes to the same bytes, so that a
// projection over tasks it cannot tell unchanged otherwise (those of a
// loaded file) still holds one copy of each.
TaskList::Item ShareTask(const Task& t, std::optional<uint64_t> source, std::string* scratch,
                         const TaskList::Item* previous = nullptr) {
  scratch->clear();
  AppendTaskJSON(t, scratch);
  if (previous != nullptr && (*previous)->json() == *scratch) return *previous;
  return std::make_shared<const SharedTask>(std::string(*scratch), t, source);
}

}  // namespace

TaskList::TaskList(std::initializer_list<Task> tasks) {
  for (const Task& t : tasks) push_back(t);
}

void TaskList::push_back(Task task) { Append(std::make_shared<const SharedTask>(std::move(task))); }

std::vector<TaskList::Item>& TaskList::OpenLast() {
  // open_ and chunks_.back() hold it twice; any other holder (a copy of this
  // list, a list that took the chunk over) counts too, and then it is left
  // as it is.
  if (open_ != nullptr && !chunks_.empty() && chunks_.back().get() == open_.get() &&
      open_.use_count() == 2) {
    return *open_;
  }
  auto open = std::make_shared<Chunk>();
  if (!chunks_.empty() && chunks_.back()->size() < kChunkTasks / 2) {
    *open = *chunks_.back();  // too small to stay on its own: grown in a copy
    chunks_.back() = open;
  } else {
    chunks_.push_back(open);
    ends_.push_back(size());
  }
  open_ = std::move(open);
  return *open_;
}

void TaskList::Append(Item item) {
  std::vector<Item>& open = OpenLast();
  open.push_back(std::move(item));
  ++ends_.back();
  if (open.size() < 2 * kChunkTasks) return;
  // Full: the second half goes on in a chunk of its own.
  auto rest = std::make_shared<Chunk>(std::make_move_iterator(open.begin() + kChunkTasks),
                                      std::make_move_iterator(open.end()));
  open.resize(kChunkTasks);
  open.shrink_to_fit();
  chunks_.push_back(rest);
  ends_.push_back(ends_.back());
  ends_[ends_.size() - 2] -= rest->size();
  open_ = std::move(rest);
}

void TaskList::AppendChunk(const ChunkPtr& chunk) {
  if (chunk->empty()) return;
  if (!chunks_.empty() && chunks_.back()->size() < kChunkTasks / 2) {
    for (const Item& item : *chunk) Append(item);
    return;
  }
  chunks_.push_back(chunk);
  ends_.push_back(size() + chunk->size());
  open_.reset();
}

const TaskList::Item& TaskList::item(size_t i) const {
  const size_t c =
      static_cast<size_t>(std::upper_bound(ends_.begin(), ends_.end(), i) - ends_.begin());
  return (*chunks_[c])[i - (c == 0 ? 0 : ends_[c - 1])];
}

bool TaskList::operator==(const TaskList& other) const {
  if (size() != other.size()) return false;
  for (auto x = begin(), y = other.begin(); x != end(); ++x, ++y) {
    if (x.item() != y.item() && *x != *y) return false;
  }
  return true;
}

SharedTask::SharedTask(Task task) : json_(EncodeTask(task)), rollover_(task.rollover) {
  Locate(task);
  std::call_once(decoded_, [&] { task_ = std::make_unique<const Task>(std::move(task)); });
}

SharedTask::SharedTask(std::string json, const Task& read, std::optional<uint64_t> source)
    : json_(std::move(json)), rollover_(read.rollover), source_(source) {
  Locate(read);
}

void SharedTask::Locate(const Task& read) {
  // The canonical JSON opens with {"id":"<id>","title":"<title>"; a text
  // that needed escaping does not stand there as it is.
  constexpr std::string_view kId = "{\"id\":\"";
  constexpr std::string_view kTitle = "\",\"title\":\"";
  auto place = [&](const std::string& text, size_t at, Span* span) {
    const std::string_view json = json_;
    if (at + text.size() < json.size() && json.compare(at, text.size(), text) == 0 &&
        json[at + text.size()] == '"' && json_.size() <= UINT32_MAX) {
      *span = Span{static_cast<uint32_t>(at), static_cast<uint32_t>(text.size()), false};
      return at + text.size();
    }
    *span = Span{static_cast<uint32_t>(escaped_.size()), static_cast<uint32_t>(text.size()), true};
    escaped_.append(text);
    return std::string_view::npos;
  };
  size_t at = json_.compare(0, kId.size(), kId) == 0 ? place(read.id, kId.size(), &id_)
                                                     : place(read.id, json_.size(), &id_);
  at = at != std::string_view::npos && json_.compare(at, kTitle.size(), kTitle) == 0
           ? at + kTitle.size()
           : json_.size();
  place(read.title, at, &title_);
}

const Task& SharedTask::task() const {
  std::call_once(decoded_, [this] {
    // The JSON is this task's own canonical encoding, so it decodes; the
    // members kept beside it are the fallback all the same.
    Task t;
    if (!json::DecodeInto(json_, &t).ok()) {
      t = Task{};
      t.id = id();
      t.title = title();
      t.rollover = rollover_;
    }
    task_ = std::make_unique<const Task>(std::move(t));
  });
  return *task_;
}

void AppendTaskJSON(const Task& t, std::string* out) { AppendJSON(out, t); }

int64_t NextRevision(int64_t revision) {
  return revision < std::numeric_limits<int64_t>::max() ? revision + 1 : revision;
}

Snapshot DefaultSnapshot() {
  Snapshot s;
  s.version = kSnapshotVersion;
  s.revision = 0;
  s.locale = "en";
  return s;
}

int64_t ParseDecimal(std::string_view text) {
  if (text.empty()) return 0;
  bool negative = false;
  std::string_view digits = text;
  if (digits[0] == '+' || digits[0] == '-') {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
  }
  // Accumulate towards the sign so that the minimum is reachable.
  int64_t v = 0;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  for (char c : digits) {
    int d = c - '0';
    if (negative) {
      if (v < (kMin + d) / 10) return kMin;
      v = v * 10 - d;
    } else {
      if (v > (kMax - d) / 10) return kMax;
      v = v * 10 + d;
    }
  }
  return v;
}

Task TaskFromRecord(const synccore::Record& record, const Task& previous) {
  Task t;
  ReadTask(record, ReadFields(record), previous.title, previous.rollover, &t);
  return t;
}

std::string FileJSON(const Snapshot& s) {
  return AssembleFile(s, s.tasks ? &*s.tasks : nullptr, s.revision);
}

Result<void> WriteFileJSON(const Snapshot& s,
                           const std::function<Result<void>(std::string_view)>& write,
                           size_t piece_bytes) {
  PieceSink sink{write, std::max<size_t>(piece_bytes, 1), std::string(), Ok()};
  AssembleFile(s, s.tasks ? &*s.tasks : nullptr, s.revision, sink);
  sink.Flush();
  return sink.status;
}

bool IsFileJSON(const Snapshot& s, std::string_view text) {
  CompareSink sink{text};
  AssembleFile(s, s.tasks ? &*s.tasks : nullptr, s.revision, sink);
  return sink.same && sink.at == text.size();
}

Projection Project(const std::vector<synccore::Record>& records, const Snapshot& previous,
                   ProjectionScratch* scratch) {
  Projection p;
  Snapshot& s = p.snapshot;
  s.version = kSnapshotVersion;
  s.revision = previous.revision;
  s.locale = previous.locale.empty() ? "en" : previous.locale;
  s.tasks.emplace();
  s.tags.emplace();

  std::vector<const TaskList::Item*> own_scratch;
  PreviousTasks before(previous, scratch != nullptr ? &scratch->sorted_ : &own_scratch);
  const bool reuse = scratch != nullptr;
  std::vector<TaskList::Item> tasks;
  tasks.reserve(records.size());
  const std::string no_title;
  const std::optional<bool> no_rollover;
  Task read;            // storage reused by every task read here
  std::string encoded;  // and by every task encoded here
  for (size_t i = 0; i < records.size(); ++i) {
    const synccore::Record& r = records[i];
    // Reading the records is bound by memory latency: each field is a tree
    // node, its versions and its identifier, all in separate allocations.
    // Fetching the first node of a record a few steps ahead overlaps part of
    // that wait with the work on this one.
    if (i + kReadAhead < records.size()) {
      const auto& ahead = records[i + kReadAhead].fields;
      if (!ahead.empty()) __builtin_prefetch(&*ahead.begin());
    }
    const bool is_task = r.kind == "task";
    if (!is_task && r.kind != "tag") continue;
    uint64_t source = 0;
    const RecordFields f = ReadFields(r, reuse && is_task ? &source : nullptr);
    if (*f.deleted == "true") continue;
    if (!is_task) {
      Tag tag;
      tag.id = r.id;
      tag.name = *f.name;
      tag.color = f.color->empty() ? std::string_view(kDefaultTagColor) : f.color->view();
      tag.icon = f.icon->empty() ? std::string_view(kDefaultTagIcon) : f.icon->view();
      s.tags->push_back(std::move(tag));
      continue;
    }
    const TaskList::Item* prev = before.Find(r.id);
    if (reuse && prev != nullptr && (*prev)->source() == source) {
      tasks.push_back(*prev);
      continue;
    }
    ReadTask(r, f, prev != nullptr ? (*prev)->title() : no_title,
             prev != nullptr ? (*prev)->rollover() : no_rollover, &read);
    tasks.push_back(
        ShareTask(read, reuse ? std::optional<uint64_t>(source) : std::nullopt, &encoded, prev));
  }
  auto by_task_id = [](const TaskList::Item& a, const TaskList::Item& b) {
    return a->id() < b->id();
  };
  if (!std::is_sorted(tasks.begin(), tasks.end(), by_task_id)) {
    std::stable_sort(tasks.begin(), tasks.end(), by_task_id);
  }
  for (TaskList::Item& t : tasks) s.tasks->Append(std::move(t));
  auto by_id = [](const Tag& a, const Tag& b) { return a.id < b.id; };
  if (!std::is_sorted(s.tags->begin(), s.tags->end(), by_id)) {
    std::stable_sort(s.tags->begin(), s.tags->end(), by_id);
  }

  if (!SameTasksAndTags(previous, s)) s.revision = NextRevision(previous.revision);
  return p;
}

std::optional<Projection> ProjectChanged(const std::vector<synccore::Record>& records,
                                         const Snapshot& previous,
                                         std::vector<std::string_view> changed) {
  if (!previous.tasks || !previous.tags) return std::nullopt;
  std::sort(changed.begin(), changed.end());
  changed.erase(std::unique(changed.begin(), changed.end()), changed.end());

  Projection p;
  Snapshot& s = p.snapshot;
  s.version = kSnapshotVersion;
  s.revision = previous.revision;
  s.locale = previous.locale.empty() ? "en" : previous.locale;
  const std::vector<TaskList::ChunkPtr>& before = previous.tasks->chunks();
  TaskList& tasks = s.tasks.emplace();
  std::vector<Tag>& tags = s.tags.emplace();
  tags.reserve(previous.tags->size());
  // The previous tasks not taken yet start at item `at` of before[chunk].
  size_t chunk = 0;
  size_t at = 0;
  // Takes over the previous tasks whose identifiers sort before `id` (all
  // that are left without one): whole chunks shared, a chunk begun copied.
  auto take_before = [&](std::optional<std::string_view> id) {
    for (; chunk < before.size(); ++chunk, at = 0) {
      const TaskList::Chunk& c = *before[chunk];
      if (id && !(c.back()->id() < *id)) {
        while (c[at]->id() < *id) tasks.Append(c[at++]);
        return;
      }
      if (at == 0) {
        tasks.AppendChunk(before[chunk]);
      } else {
        for (; at < c.size(); ++at) tasks.Append(c[at]);
      }
    }
  };
  // The next previous task when its identifier is `id`, taken out.
  auto take_same = [&](std::string_view id) -> const TaskList::Item* {
    if (chunk == before.size()) return nullptr;
    const TaskList::Chunk& c = *before[chunk];
    if (c[at]->id() != id) return nullptr;
    const TaskList::Item* item = &c[at];
    if (++at == c.size()) ++chunk, at = 0;
    return item;
  };

  auto record_of = [&](std::string_view id) -> const synccore::Record* {
    auto it = std::lower_bound(
        records.begin(), records.end(), id,
        [](const synccore::Record& r, std::string_view key) { return r.id < key; });
    return it != records.end() && it->id == id ? &*it : nullptr;
  };
  bool differs = false;
  Task read;
  std::string encoded;
  const std::string no_title;
  const std::optional<bool> no_rollover;
  // Untouched tasks and tags are taken over in runs; each touched id is
  // projected from its record, in identifier order on both sides.
  auto tag_at = previous.tags->begin();
  for (std::string_view id : changed) {
    take_before(id);
    const TaskList::Item* prev = take_same(id);
    auto tag_end = std::lower_bound(tag_at, previous.tags->end(), id,
                                    [](const Tag& t, std::string_view key) { return t.id < key; });
    tags.insert(tags.end(), tag_at, tag_end);
    tag_at = tag_end;
    const Tag* prev_tag = tag_at != previous.tags->end() && tag_at->id == id ? &*tag_at++ : nullptr;

    const synccore::Record* r = record_of(id);
    const bool is_task = r != nullptr && r->kind == "task";
    const bool is_tag = r != nullptr && r->kind == "tag";
    uint64_t source = 0;
    std::optional<RecordFields> f;
    if (is_task || is_tag) {
      f.emplace(ReadFields(*r, is_task ? &source : nullptr));
      if (*f->deleted == "true") f.reset();
    }
    if (f && is_task) {
      if (prev != nullptr && (*prev)->source() == source) {
        tasks.Append(*prev);
      } else {
        ReadTask(*r, *f, prev != nullptr ? (*prev)->title() : no_title,
                 prev != nullptr ? (*prev)->rollover() : no_rollover, &read);
        TaskList::Item item = ShareTask(read, source, &encoded, prev);
        if (prev == nullptr || *prev != item) differs = true;
        tasks.Append(std::move(item));
      }
    } else if (prev != nullptr) {
      differs = true;  // deleted, or no longer a task
    }
    if (f && is_tag) {
      Tag tag;
      tag.id = r->id;
      tag.name = *f->name;
      tag.color = f->color->empty() ? std::string_view(kDefaultTagColor) : f->color->view();
      tag.icon = f->icon->empty() ? std::string_view(kDefaultTagIcon) : f->icon->view();
      if (prev_tag == nullptr || !(*prev_tag == tag)) differs = true;
      tags.push_back(std::move(tag));
    } else if (prev_tag != nullptr) {
      differs = true;
    }
  }
  take_before(std::nullopt);
  tags.insert(tags.end(), tag_at, previous.tags->end());

  if (differs || s.locale != previous.locale || previous.version != kSnapshotVersion) {
    s.revision = NextRevision(previous.revision);
  }
  return p;
}

namespace {

// The structure of a snapshot file's outer levels, read without a parse
// tree of the whole text: the root object's members and the elements of its
// task list as slices of the text, each then parsed on its own. Values are
// only delimited here (strings, brackets); the parses of the slices check
// them. Any text this rejects is not JSON.
class Outline {
 public:
  explicit Outline(std::string_view text) : text_(text) {}

  void SkipSpace() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\n' ||
                                   text_[pos_] == '\r' || text_[pos_] == '\t')) {
      ++pos_;
    }
  }
  bool Take(char c) {
    SkipSpace();
    if (pos_ == text_.size() || text_[pos_] != c) return false;
    ++pos_;
    return true;
  }
  bool Peek(char c) {
    SkipSpace();
    return pos_ < text_.size() && text_[pos_] == c;
  }
  bool AtEnd() {
    SkipSpace();
    return pos_ == text_.size();
  }

  // One value, as a slice of the text; nothing when the text ends first or
  // its brackets do not balance.
  std::optional<std::string_view> Value() {
    SkipSpace();
    const size_t start = pos_;
    std::string open;  // the brackets open at this point, innermost last
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c == '"') {
        if (!SkipString()) return std::nullopt;
      } else if (c == '[' || c == '{') {
        open.push_back(c);
        ++pos_;
      } else if (c == ']' || c == '}') {
        if (open.empty() || open.back() != (c == ']' ? '[' : '{')) break;
        open.pop_back();
        ++pos_;
      } else if (open.empty() &&
                 (c == ',' || c == ':' || c == ' ' || c == '\n' || c == '\r' || c == '\t')) {
        break;
      } else {
        ++pos_;
      }
      if (open.empty() && (c == '"' || c == ']' || c == '}')) break;
    }
    if (!open.empty() || pos_ == start) return std::nullopt;
    return text_.substr(start, pos_ - start);
  }

 private:
  bool SkipString() {
    for (++pos_; pos_ < text_.size(); ++pos_) {
      if (text_[pos_] == '\\') {
        ++pos_;
      } else if (text_[pos_] == '"') {
        ++pos_;
        return true;
      }
    }
    return false;
  }

  std::string_view text_;
  size_t pos_ = 0;
};

Error Malformed() { return Error::Plain("json: malformed snapshot"); }

// Reads the elements of the task list `list` (an array's text).
Result<TaskList> DecodeTasks(std::string_view list, const json::internal::PathSeg* at) {
  Outline o(list);
  if (!o.Take('[')) return Malformed();
  TaskList tasks;
  json::internal::Document doc;  // one parser for every element
  Task read;
  std::string encoded;
  size_t index = 0;
  if (o.Take(']')) return tasks;
  do {
    std::optional<std::string_view> item = o.Value();
    if (!item) return Malformed();
    OW_ASSIGN_OR_RETURN(json::internal::Node node, doc.Parse(*item));
    const json::internal::PathSeg seg{at, {}, index++, true};
    read = Task{};
    OW_RETURN_IF_ERROR(json::internal::DecodeValue(node, &read, &seg));
    tasks.Append(ShareTask(read, std::nullopt, &encoded));
  } while (o.Take(','));
  if (!o.Take(']') || !o.AtEnd()) return Malformed();
  return tasks;
}

}  // namespace

Result<Snapshot> DecodeSnapshot(std::string_view text) {
  // A snapshot file holds a workspace's every task (tens of megabytes for a
  // large one): a parse tree of it all would take several times its size,
  // while the file is read at start beside the opening transport. Its
  // members other than the tasks are decoded as the binder decodes them, from
  // a text of their own, and the tasks one at a time, straight into the
  // shared form projected tasks have. Member names match as the binder
  // matches them; the last of repeated "tasks" members counts.
  Outline o(text);
  if (!o.Peek('{')) {
    // Not an object: the binder's error for the value as it stands.
    SnapshotHead head;
    OW_RETURN_IF_ERROR(json::DecodeInto(text, &head));
    return Malformed();
  }
  o.Take('{');
  std::string rest = "{";  // the members other than the tasks
  std::optional<std::string_view> tasks_text;
  if (!o.Take('}')) {
    do {
      std::optional<std::string_view> key = o.Value();
      if (!key || key->size() < 2 || key->front() != '"' || !o.Take(':')) return Malformed();
      std::optional<std::string_view> value = o.Value();
      if (!value) return Malformed();
      std::string name;
      if (key->find('\\') == std::string_view::npos) {
        name = key->substr(1, key->size() - 2);
      } else {
        OW_RETURN_IF_ERROR(json::DecodeInto(*key, &name));
      }
      if (json::internal::EqualFoldASCII(name, "tasks")) {
        tasks_text = value;
        continue;
      }
      if (rest.size() > 1) rest.push_back(',');
      rest.append(*key).push_back(':');
      rest.append(*value);
    } while (o.Take(','));
    if (!o.Take('}')) return Malformed();
  }
  if (!o.AtEnd()) return Malformed();
  rest.push_back('}');

  SnapshotHead head;
  OW_RETURN_IF_ERROR(json::DecodeInto(rest, &head));
  if (head.version != kSnapshotVersion) return Error::Plain("unsupported snapshot version");
  // A revision that cannot grow any more could never announce a change.
  if (head.revision < 0 || head.revision == std::numeric_limits<int64_t>::max()) {
    return Error::Plain("snapshot revision out of range");
  }
  std::optional<TaskList> tasks;
  if (tasks_text && *tasks_text != "null") {
    const json::internal::PathSeg at{nullptr, "tasks", 0, false};
    if (tasks_text->front() != '[') {
      json::internal::Document doc;
      OW_ASSIGN_OR_RETURN(json::internal::Node value, doc.Parse(*tasks_text));
      return json::internal::TypeError(value.kind(), &at, "array");
    }
    OW_ASSIGN_OR_RETURN(tasks, DecodeTasks(*tasks_text, &at));
  }
  Snapshot s;
  s.version = head.version;
  s.revision = head.revision;
  s.locale = std::move(head.locale);
  s.tasks = std::move(tasks);
  s.tags = std::move(head.tags);
  return s;
}

}  // namespace ow::helper
