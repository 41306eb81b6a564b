#include "helper/snapshot.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <memory>
#include <unordered_map>
#include <utility>

namespace ow::helper {
namespace {

constexpr std::string_view kRevisionZero = ",\"revision\":0,";

// Parses `value` (or `fallback` when it is empty) as JSON into *out; errors
// leave whatever the decoder filled in.
template <typename T>
void DecodeField(const std::string& value, std::string_view fallback, T* out) {
  std::string_view text = value.empty() ? fallback : std::string_view(value);
  (void)json::DecodeInto(text, out);
}

const Task* FindPrevious(const std::vector<const Task*>& index, std::string_view id) {
  auto it = std::lower_bound(index.begin(), index.end(), id,
                             [](const Task* t, std::string_view key) { return t->id < key; });
  if (it != index.end() && (*it)->id == id) return *it;
  return nullptr;
}

// Folds one 64-bit word into `h`. Both steps are bijections of the state,
// so two inputs of equal length that differ in one word never meet.
inline uint64_t MixWord(uint64_t h, uint64_t w) {
  h = (h ^ w) * 0x9E3779B97F4A7C15ULL;
  return h ^ (h >> 32);
}

// What a task's projection depends on: the record's fields with their
// winning versions (an operation identifier fixes its value) and the
// previous task's title and rollover, which an empty title or a missing
// rollover field fall back on. Eight bytes a step, each text followed by its
// length.
uint64_t Fingerprint(const synccore::Record& r, const Task& previous) {
  uint64_t h = 1469598103934665603ULL;
  auto mix = [&h](std::string_view bytes) {
    size_t i = 0;
    for (; i + 8 <= bytes.size(); i += 8) {
      uint64_t w;
      std::memcpy(&w, bytes.data() + i, 8);
      h = MixWord(h, w);
    }
    uint64_t tail = 0;
    if (i < bytes.size()) std::memcpy(&tail, bytes.data() + i, bytes.size() - i);
    h = MixWord(h, tail);
    h = MixWord(h, bytes.size());
  };
  for (const auto& [field, versions] : r.fields) {
    mix(field);
    mix(versions.empty() ? std::string_view() : std::string_view(versions.front().id));
  }
  mix(previous.title);
  mix(!previous.rollover ? "-" : *previous.rollover ? "t" : "f");
  return h;
}

}  // namespace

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
  t.id = record.id;
  t.title = record.Value("title");
  if (t.title.empty()) t.title = previous.title;
  t.completed = record.Value("completed") == "true";
  t.details = record.Value("details");
  t.tags.emplace();
  DecodeField(record.Value("tags"), "[]", &t.tags);
  t.priority = ParseDecimal(record.Value("priority"));
  t.due_date = record.Value("dueDate");
  if (!t.due_date.empty()) t.due_time = record.Value("dueTime");
  t.time_zone = record.Value("timeZone");
  t.checklist.emplace();
  DecodeField(record.Value("checklist"), "[]", &t.checklist);
  if (!t.due_date.empty()) DecodeField(record.Value("recurrence"), "null", &t.recurrence);
  t.created_at = ParseDecimal(record.Value("createdAt"));
  t.parent_id = record.Value("parentId");
  if (record.fields.count("rollover") != 0) {
    t.rollover = record.Value("rollover") == "true";
  } else {
    t.rollover = previous.rollover;
  }
  return t;
}

// The file's JSON with the revision written as 0, from the tasks' encoded
// JSON texts (null when `tasks` is null).
static std::string AssembleContent(const Snapshot& s, const std::vector<std::string_view>* tasks,
                                   size_t tasks_bytes) {
  std::string out;
  out.reserve(tasks_bytes + 256);
  json::Writer w(&out);
  w.BeginObject();
  w.Key("version");
  w.Int(s.version);
  w.Key("revision");
  w.Int(0);
  w.Key("locale");
  w.String(s.locale);
  w.Key("tasks");
  if (tasks != nullptr) {
    w.BeginArray();
    for (std::string_view t : *tasks) w.Raw(t);
    w.EndArray();
  } else {
    w.Null();
  }
  w.Key("tags");
  if (s.tags) {
    w.BeginArray();
    for (const Tag& t : *s.tags) json::EncodeTo(w, t);
    w.EndArray();
  } else {
    w.Null();
  }
  w.EndObject();
  return out;
}

std::string ContentJSON(const Snapshot& s) {
  if (!s.tasks) return AssembleContent(s, nullptr, 0);
  std::vector<std::string> texts;
  std::vector<std::string_view> views;
  size_t bytes = 0;
  texts.reserve(s.tasks->size());
  for (const Task& t : *s.tasks) {
    texts.push_back(json::Encode(t));
    bytes += texts.back().size() + 1;
  }
  views.assign(texts.begin(), texts.end());
  return AssembleContent(s, &views, bytes);
}

std::string FileJSON(std::string_view content, int64_t revision) {
  size_t at = content.find(kRevisionZero);
  if (at == std::string_view::npos) return std::string(content);
  std::string out;
  out.reserve(content.size() + 20);
  out.append(content.substr(0, at));
  out.append(",\"revision\":");
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, revision);
  (void)ec;
  out.append(buf, end);
  out.append(content.substr(at + kRevisionZero.size() - 1));
  return out;
}

std::string FileJSON(const Snapshot& s) { return FileJSON(ContentJSON(s), s.revision); }

bool SameContent(const Snapshot& a, const Snapshot& b) { return ContentJSON(a) == ContentJSON(b); }

Projection Project(const std::vector<synccore::Record>& records, const Snapshot& previous,
                   std::string_view previous_content, ProjectionCache* cache) {
  Projection p;
  Snapshot& s = p.snapshot;
  s.version = kSnapshotVersion;
  s.revision = previous.revision;
  s.locale = previous.locale.empty() ? "en" : previous.locale;
  s.tasks.emplace();
  s.tags.emplace();

  std::vector<const Task*> index;
  if (previous.tasks) {
    index.reserve(previous.tasks->size());
    for (const Task& t : *previous.tasks) index.push_back(&t);
    if (!std::is_sorted(index.begin(), index.end(),
                        [](const Task* a, const Task* b) { return a->id < b->id; })) {
      std::stable_sort(index.begin(), index.end(),
                       [](const Task* a, const Task* b) { return a->id < b->id; });
    }
  }

  // Each task with its encoded JSON, kept in `fresh` or in the cache.
  struct Item {
    const Task* task;
    const std::string* json;
    Task* owned;  // set when `task` lives in `fresh`: moved, not copied, into the snapshot
  };
  std::vector<Item> items;
  items.reserve(records.size());
  std::vector<std::unique_ptr<ProjectionCache::Entry>> fresh;
  const uint64_t generation = cache ? ++cache->generation_ : 0;

  const Task empty;
  for (const synccore::Record& r : records) {
    if (r.kind == "tag") {
      if (r.Value("deleted") == "true") continue;
      Tag tag;
      tag.id = r.id;
      tag.name = r.Value("name");
      tag.color = r.Value("color");
      if (tag.color.empty()) tag.color = kDefaultTagColor;
      tag.icon = r.Value("icon");
      if (tag.icon.empty()) tag.icon = kDefaultTagIcon;
      s.tags->push_back(std::move(tag));
      continue;
    }
    if (r.kind != "task" || r.Value("deleted") == "true") continue;
    const Task* prev = FindPrevious(index, r.id);
    const Task& before = prev ? *prev : empty;
    ProjectionCache::Entry* e = nullptr;
    if (cache != nullptr) {
      e = &cache->entries_[r.id];
      // A repeated identifier in one list is read apart from the first.
      if (e->seen == generation) e = nullptr;
    }
    if (e == nullptr) {
      fresh.push_back(std::make_unique<ProjectionCache::Entry>());
      e = fresh.back().get();
      e->task = TaskFromRecord(r, before);
      e->json = json::Encode(e->task);
      items.push_back(Item{&e->task, &e->json, &e->task});
      continue;
    } else {
      const uint64_t fp = Fingerprint(r, before);
      if (e->seen == 0 || e->fingerprint != fp) {
        e->fingerprint = fp;
        e->task = TaskFromRecord(r, before);
        e->json = json::Encode(e->task);
      }
      e->seen = generation;
    }
    items.push_back(Item{&e->task, &e->json, nullptr});
  }
  auto by_task_id = [](const Item& a, const Item& b) { return a.task->id < b.task->id; };
  if (!std::is_sorted(items.begin(), items.end(), by_task_id)) {
    std::stable_sort(items.begin(), items.end(), by_task_id);
  }
  auto by_id = [](const auto& a, const auto& b) { return a.id < b.id; };
  if (!std::is_sorted(s.tags->begin(), s.tags->end(), by_id)) {
    std::stable_sort(s.tags->begin(), s.tags->end(), by_id);
  }
  std::vector<std::string_view> texts;
  texts.reserve(items.size());
  size_t bytes = 0;
  for (const Item& item : items) {
    texts.push_back(*item.json);
    bytes += item.json->size() + 1;
  }
  p.content = AssembleContent(s, &texts, bytes);
  s.tasks->reserve(items.size());
  for (const Item& item : items) {
    if (item.owned != nullptr) {
      s.tasks->push_back(std::move(*item.owned));
    } else {
      s.tasks->push_back(*item.task);
    }
  }
  if (cache != nullptr && cache->entries_.size() > items.size()) {
    std::erase_if(cache->entries_, [&](const auto& kv) { return kv.second.seen != generation; });
  }
  if (p.content != previous_content) s.revision = NextRevision(previous.revision);
  return p;
}

Projection Project(const std::vector<synccore::Record>& records, const Snapshot& previous) {
  return Project(records, previous, ContentJSON(previous));
}

Result<Snapshot> DecodeSnapshot(std::string_view text) {
  Snapshot s;
  s.version = 0;
  s.locale.clear();
  OW_RETURN_IF_ERROR(json::DecodeInto(text, &s));
  if (s.version != kSnapshotVersion) return Error::Plain("unsupported snapshot version");
  // A revision that cannot grow any more could never announce a change.
  if (s.revision < 0 || s.revision == std::numeric_limits<int64_t>::max()) {
    return Error::Plain("snapshot revision out of range");
  }
  return s;
}

}  // namespace ow::helper
