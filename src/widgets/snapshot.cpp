#include "widgets/snapshot.h"

#include <cmath>
#include <limits>

#include "json/utf8.h"
#include "json/value.h"
#include "widgetkit/files.h"
#include "widgets/dates.h"

namespace ow::widgets {

namespace {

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

Result<TaskSnapshot> DecodeSnapshot(std::string_view text) {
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
  s.tasks.reserve(tasks->as_array().size());
  for (const auto& t : tasks->as_array()) {
    OW_ASSIGN_OR_RETURN(TaskRow row, DecodeTask(t));
    s.tasks.push_back(std::move(row));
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

TaskSnapshot FallbackSnapshot(std::string_view user_locale) {
  TaskSnapshot s;
  s.locale = LanguageCode(user_locale) == "fr" ? "fr" : "en";
  s.tags = std::vector<TagRow>();
  s.is_available = false;
  return s;
}

namespace {

Result<TaskSnapshot> TryRead(const std::optional<std::filesystem::path>& dir) {
  if (!dir) return Error::Coded("no_such_file", Error::Plain("no widget directory"));
  OW_ASSIGN_OR_RETURN(std::string text,
                      widgetkit::ReadWholeFile(*dir / "snapshot.json", kMaxSnapshotBytes));
  OW_ASSIGN_OR_RETURN(TaskSnapshot s, DecodeSnapshot(text));
  if (s.version != 1) {
    return Corrupt("unsupported version " + std::to_string(s.version));
  }
  return s;
}

}  // namespace

TaskSnapshot ReadSnapshot(const std::optional<std::filesystem::path>& widget_dir,
                          widgetkit::LogSink* log, std::string_view user_locale) {
  widgetkit::Logger logger(log, kLogSubsystem, "snapshot");
  auto r = TryRead(widget_dir);
  if (!r.ok()) {
    logger.Error("Widget snapshot unavailable: " + r.error().message());
    return FallbackSnapshot(user_locale);
  }
  logger.Info("Loaded widget snapshot revision " + std::to_string(r->revision) + ", tasks " +
              std::to_string(r->tasks.size()));
  return std::move(r).value();
}

namespace {

std::optional<int64_t> ParseInt64(std::string_view s) {
  size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  if (i == s.size()) return std::nullopt;
  // Accumulate as a negative number so INT64_MIN is reachable.
  int64_t v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    int d = s[i] - '0';
    if (v < (std::numeric_limits<int64_t>::min() + d) / 10) return std::nullopt;
    v = v * 10 - d;
  }
  if (!negative) {
    if (v == std::numeric_limits<int64_t>::min()) return std::nullopt;
    v = -v;
  }
  return v;
}

}  // namespace

bool SyncOverdue(const std::optional<std::filesystem::path>& widget_dir,
                 std::chrono::system_clock::time_point now) {
  if (!widget_dir) return true;
  auto text = widgetkit::ReadWholeFile(*widget_dir / "last-confirmed", 4096);
  if (!text.ok() || !json::ValidUTF8(*text)) return true;
  if (text->empty()) return true;
  auto ms = ParseInt64(*text);
  if (!ms) return true;
  double now_s = std::chrono::duration<double>(now.time_since_epoch()).count();
  double age = now_s - static_cast<double>(*ms) / 1000.0;
  return age < 0 || age >= kOverdueAfterSeconds;
}

std::optional<std::filesystem::path> WidgetDirectory() {
  auto base = widgetkit::XdgDataHome();
  if (!base) return std::nullopt;
  return *base / "OstreloWidget";
}

}  // namespace ow::widgets
