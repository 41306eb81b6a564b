#include "widgets/snapshot_decoder.h"

#include <simdjson.h>

#include <cmath>
#include <memory>
#include <mutex>

#include "json/utf8.h"
#include "json/value.h"

namespace ow::widgets {

namespace {

namespace dom = simdjson::dom;

// ---------------------------------------------------------------------------
// Direct walk over simdjson's tape. Every helper returns false to decline;
// nothing is reported, the tree decoder says what was wrong.

bool RequiredString(dom::element v, std::string* out) {
  std::string_view s;
  if (v.get_string().get(s)) return false;  // null or another type
  out->assign(s);
  return true;
}

bool OptionalString(dom::element v, std::optional<std::string>* out) {
  if (v.is_null()) {
    out->reset();
    return true;
  }
  std::string_view s;
  if (v.get_string().get(s)) return false;
  out->emplace(s);
  return true;
}

bool RequiredBool(dom::element v, bool* out) { return !v.get_bool().get(*out); }

// An integer, or a whole number with a fraction or exponent within range.
bool RequiredInt64(dom::element v, int64_t* out) {
  switch (v.type()) {
    case dom::element_type::INT64:
      return !v.get_int64().get(*out);
    case dom::element_type::DOUBLE: {
      double d;
      if (v.get_double().get(d)) return false;
      if (std::trunc(d) != d || d < -9223372036854775808.0 || d >= 9223372036854775808.0) {
        return false;
      }
      *out = static_cast<int64_t>(d);
      return true;
    }
    default:
      return false;
  }
}

bool OptionalStringList(dom::element v, std::optional<std::vector<std::string>>* out) {
  if (v.is_null()) {
    out->reset();
    return true;
  }
  dom::array a;
  if (v.get_array().get(a)) return false;
  std::vector<std::string> list;
  list.reserve(a.size());
  for (dom::element item : a) {
    std::string_view s;
    if (item.get_string().get(s)) return false;
    list.emplace_back(s);
  }
  *out = std::move(list);
  return true;
}

// A repeated member takes its last value: every occurrence is decoded in
// turn and overwrites the one before.
bool Task(dom::element v, TaskRow* t) {
  dom::object o;
  if (v.get_object().get(o)) return false;
  bool id = false, title = false, completed = false;
  for (dom::key_value_pair m : o) {
    bool ok = true;
    if (m.key == "id") {
      ok = id = RequiredString(m.value, &t->id);
    } else if (m.key == "title") {
      ok = title = RequiredString(m.value, &t->title);
    } else if (m.key == "completed") {
      ok = completed = RequiredBool(m.value, &t->completed);
    } else if (m.key == "dueDate") {
      ok = OptionalString(m.value, &t->due_date);
    } else if (m.key == "dueTime") {
      ok = OptionalString(m.value, &t->due_time);
    } else if (m.key == "tags") {
      ok = OptionalStringList(m.value, &t->tags);
    }
    if (!ok) return false;
  }
  return id && title && completed;
}

bool Tag(dom::element v, TagRow* t) {
  dom::object o;
  if (v.get_object().get(o)) return false;
  bool id = false, name = false;
  for (dom::key_value_pair m : o) {
    bool ok = true;
    if (m.key == "id") {
      ok = id = RequiredString(m.value, &t->id);
    } else if (m.key == "name") {
      ok = name = RequiredString(m.value, &t->name);
    } else if (m.key == "color") {
      ok = OptionalString(m.value, &t->color);
    } else if (m.key == "icon") {
      ok = OptionalString(m.value, &t->icon);
    }
    if (!ok) return false;
  }
  return id && name;
}

template <typename Row, typename F>
bool List(dom::element v, std::vector<Row>* out, F&& row) {
  dom::array a;
  if (v.get_array().get(a)) return false;
  out->clear();
  out->resize(a.size());  // size() saturates for huge lists; they grow below
  size_t n = 0;
  for (dom::element item : a) {
    if (n == out->size()) out->emplace_back();
    if (!row(item, &(*out)[n])) return false;
    ++n;
  }
  out->resize(n);
  return true;
}

// The tasks list: each task is decoded into one reused row, kept when
// `keep` accepts it.
bool Tasks(dom::element v, std::vector<TaskRow>* out, const TaskFilter& keep) {
  if (!keep) return List(v, out, Task);
  dom::array a;
  if (v.get_array().get(a)) return false;
  out->clear();
  TaskRow row;
  for (dom::element item : a) {
    row.due_date.reset();
    row.due_time.reset();
    row.tags.reset();
    if (!Task(item, &row)) return false;
    if (keep(row)) out->push_back(row);
  }
  return true;
}

bool Root(dom::element root, TaskSnapshot* s, const TaskFilter& keep) {
  dom::object o;
  if (root.get_object().get(o)) return false;
  bool version = false, revision = false, locale = false, tasks = false;
  for (dom::key_value_pair m : o) {
    bool ok = true;
    if (m.key == "tasks") {
      ok = tasks = Tasks(m.value, &s->tasks, keep);
    } else if (m.key == "tags") {
      if (m.value.is_null()) {
        s->tags.reset();
      } else {
        s->tags.emplace();
        ok = List(m.value, &*s->tags, Tag);
      }
    } else if (m.key == "version") {
      ok = version = RequiredInt64(m.value, &s->version);
    } else if (m.key == "revision") {
      ok = revision = RequiredInt64(m.value, &s->revision);
    } else if (m.key == "locale") {
      ok = locale = RequiredString(m.value, &s->locale);
    }
    if (!ok) return false;
  }
  return version && revision && locale && tasks;
}

// ---------------------------------------------------------------------------
// Tree decoder.

using json::Value;

Error Corrupt(std::string what) {
  return Error::Coded("corrupt_file", Error::Plain(std::move(what)));
}

// The member named exactly `name`; the last one when it repeats.
const Value* Member(const Value& obj, std::string_view name) {
  const Value* found = nullptr;
  for (const auto& [k, v] : obj.as_object()) {
    if (k == name) found = &v;
  }
  return found;
}

// Required members must be present and not null; optional ones treat null as
// absent. A present value of another type is an error.
Result<const Value*> Find(const Value& obj, std::string_view name, bool required) {
  const Value* v = Member(obj, name);
  if (!v || v->is_null()) {
    if (required) return Corrupt("missing key \"" + std::string(name) + "\"");
    return static_cast<const Value*>(nullptr);
  }
  return v;
}

Error TypeError(std::string_view name, std::string_view want) {
  return Corrupt("key \"" + std::string(name) + "\" is not " + std::string(want));
}

Result<std::optional<std::string>> String(const Value& obj, std::string_view name) {
  OW_ASSIGN_OR_RETURN(const Value* v, Find(obj, name, false));
  if (!v) return std::optional<std::string>();
  if (!v->is_string()) return TypeError(name, "a string");
  return std::optional<std::string>(v->as_string());
}

Result<std::string> RequiredString(const Value& obj, std::string_view name) {
  OW_ASSIGN_OR_RETURN(const Value* v, Find(obj, name, true));
  if (!v->is_string()) return TypeError(name, "a string");
  return v->as_string();
}

Result<int64_t> Int64(const Value& obj, std::string_view name) {
  OW_ASSIGN_OR_RETURN(const Value* v, Find(obj, name, true));
  if (v->is_int()) return v->as_int();
  // A number written with a fraction or exponent is accepted when it is a
  // whole number within range, as the platform decoder does.
  if (v->is_double()) {
    double d = v->as_double();
    if (std::trunc(d) == d && d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
      return static_cast<int64_t>(d);
    }
  }
  return TypeError(name, "a 64-bit integer");
}

Result<bool> Bool(const Value& obj, std::string_view name) {
  OW_ASSIGN_OR_RETURN(const Value* v, Find(obj, name, true));
  if (!v->is_bool()) return TypeError(name, "a boolean");
  return v->as_bool();
}

Result<std::optional<std::vector<std::string>>> StringList(const Value& obj,
                                                           std::string_view name) {
  OW_ASSIGN_OR_RETURN(const Value* v, Find(obj, name, false));
  if (!v) return std::optional<std::vector<std::string>>();
  if (!v->is_array()) return TypeError(name, "a list");
  std::vector<std::string> out;
  out.reserve(v->as_array().size());
  for (const auto& item : v->as_array()) {
    if (!item.is_string()) return TypeError(name, "a list of strings");
    out.push_back(item.as_string());
  }
  return std::optional(std::move(out));
}

Result<TaskRow> DecodeTask(const Value& v) {
  if (!v.is_object()) return Corrupt("a task is not an object");
  TaskRow t;
  OW_ASSIGN_OR_RETURN(t.id, RequiredString(v, "id"));
  OW_ASSIGN_OR_RETURN(t.title, RequiredString(v, "title"));
  OW_ASSIGN_OR_RETURN(t.completed, Bool(v, "completed"));
  OW_ASSIGN_OR_RETURN(t.due_date, String(v, "dueDate"));
  OW_ASSIGN_OR_RETURN(t.due_time, String(v, "dueTime"));
  OW_ASSIGN_OR_RETURN(t.tags, StringList(v, "tags"));
  return t;
}

Result<TagRow> DecodeTag(const Value& v) {
  if (!v.is_object()) return Corrupt("a tag is not an object");
  TagRow t;
  OW_ASSIGN_OR_RETURN(t.id, RequiredString(v, "id"));
  OW_ASSIGN_OR_RETURN(t.name, RequiredString(v, "name"));
  OW_ASSIGN_OR_RETURN(t.color, String(v, "color"));
  OW_ASSIGN_OR_RETURN(t.icon, String(v, "icon"));
  return t;
}

}  // namespace

size_t SnapshotPadding() { return simdjson::SIMDJSON_PADDING; }

namespace {

// One idle parser kept for the next read. Its buffers (a few times the size
// of the text) are allocated and faulted in once per process instead of once
// per timeline request, which costs several times the parse itself; a
// concurrent read makes a parser of its own.
std::mutex g_parser_mu;
std::unique_ptr<dom::parser> g_idle_parser;  // GUARDED_BY(g_parser_mu)

std::unique_ptr<dom::parser> TakeParser() {
  std::lock_guard lock(g_parser_mu);
  if (g_idle_parser) return std::move(g_idle_parser);
  return std::make_unique<dom::parser>();
}

void GiveParser(std::unique_ptr<dom::parser> p) {
  std::lock_guard lock(g_parser_mu);
  if (!g_idle_parser) g_idle_parser = std::move(p);
}

}  // namespace

std::optional<TaskSnapshot> DecodeSnapshotDirect(std::string_view text, size_t capacity,
                                                 const TaskFilter& keep) {
  std::unique_ptr<dom::parser> parser = TakeParser();
  dom::element root;
  const bool padded = capacity >= text.size() + simdjson::SIMDJSON_PADDING;
  // Parsing validates the whole text (UTF-8, syntax, nothing after the
  // value), so members the snapshot does not keep need no walk of their own.
  std::optional<TaskSnapshot> out;
  if (!parser->parse(text.data(), text.size(), !padded).get(root)) {
    TaskSnapshot s;
    if (Root(root, &s, keep)) {
      s.is_available = true;
      out = std::move(s);
    }
  }
  if (text.size() <= kKeptParserBytes) GiveParser(std::move(parser));
  return out;
}

Result<TaskSnapshot> DecodeSnapshotTree(std::string_view text, const TaskFilter& keep) {
  if (!json::ValidUTF8(text)) return Corrupt("text is not valid UTF-8");
  auto parsed = Value::Parse(text);
  if (!parsed.ok()) return Error::Coded("corrupt_file", parsed.error());
  const Value& root = *parsed;
  if (!root.is_object()) return Corrupt("top level is not an object");
  TaskSnapshot s;
  OW_ASSIGN_OR_RETURN(s.version, Int64(root, "version"));
  OW_ASSIGN_OR_RETURN(s.revision, Int64(root, "revision"));
  OW_ASSIGN_OR_RETURN(s.locale, RequiredString(root, "locale"));
  OW_ASSIGN_OR_RETURN(const Value* tasks, Find(root, "tasks", true));
  if (!tasks->is_array()) return TypeError("tasks", "a list");
  if (!keep) s.tasks.reserve(tasks->as_array().size());
  for (const auto& t : tasks->as_array()) {
    OW_ASSIGN_OR_RETURN(TaskRow row, DecodeTask(t));
    if (!keep || keep(row)) s.tasks.push_back(std::move(row));
  }
  OW_ASSIGN_OR_RETURN(const Value* tags, Find(root, "tags", false));
  if (tags) {
    if (!tags->is_array()) return TypeError("tags", "a list");
    std::vector<TagRow> rows;
    rows.reserve(tags->as_array().size());
    for (const auto& t : tags->as_array()) {
      OW_ASSIGN_OR_RETURN(TagRow row, DecodeTag(t));
      rows.push_back(std::move(row));
    }
    s.tags = std::move(rows);
  }
  s.is_available = true;
  return s;
}

}  // namespace ow::widgets
