#include "helper/snapshot.h"

#include <algorithm>
#include <charconv>
#include <limits>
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

std::string ContentJSON(const Snapshot& s) {
  std::string out;
  json::Writer w(&out);
  w.BeginObject();
  w.Key("version");
  w.Int(s.version);
  w.Key("revision");
  w.Int(0);
  w.Key("locale");
  w.String(s.locale);
  w.Key("tasks");
  if (s.tasks) {
    w.BeginArray();
    for (const Task& t : *s.tasks) json::EncodeTo(w, t);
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
                   std::string_view previous_content) {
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

  const Task empty;
  s.tasks->reserve(records.size());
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
    } else if (r.kind == "task") {
      if (r.Value("deleted") == "true") continue;
      const Task* prev = FindPrevious(index, r.id);
      s.tasks->push_back(TaskFromRecord(r, prev ? *prev : empty));
    }
  }
  auto by_id = [](const auto& a, const auto& b) { return a.id < b.id; };
  if (!std::is_sorted(s.tasks->begin(), s.tasks->end(), by_id)) {
    std::stable_sort(s.tasks->begin(), s.tasks->end(), by_id);
  }
  if (!std::is_sorted(s.tags->begin(), s.tags->end(), by_id)) {
    std::stable_sort(s.tags->begin(), s.tags->end(), by_id);
  }
  p.content = ContentJSON(s);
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
