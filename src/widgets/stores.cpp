/*
 * Keeps small pieces of widget state as JSON text in UserDefaults: recent task toggles with their
 * times, and a page index and collapsed groups for each hashed key. Changes that depend on the
 * stored value run inside an Update callback, which parses the current text, edits it and returns
 * the new text. Stored text that does not parse reads as empty or zero, so the next write replaces
 * it. PendingAge alone works from files, taking the age of the oldest waiting command.
 */
#include "widgets/stores.h"

#include <openssl/sha.h>

#include <algorithm>
#include <cmath>

#include "json/value.h"
#include "json/writer.h"

namespace ow::widgets {

namespace {

double Seconds(TimePoint t) { return std::chrono::duration<double>(t.time_since_epoch()).count(); }

// The explicit cast is needed because fractional seconds do not convert implicitly to the clock's
// integer ticks; anything finer than a tick is cut off.
TimePoint FromSeconds(double s) {
  return TimePoint(
      std::chrono::duration_cast<TimePoint::duration>(std::chrono::duration<double>(s)));
}

// Both members are optional because a stored entry may lack either. GetOverrides reads a missing
// time as 0, the epoch, and a missing completion as false.
struct Toggle {
  std::optional<double> complete;
  std::optional<double> at;
};
using Toggles = std::map<std::string, Toggle>;

// Anything but a dictionary of dictionaries of numbers counts as empty.
Toggles ParseToggles(const std::optional<std::string>& text) {
  Toggles out;
  if (!text) return out;
  auto v = json::Value::Parse(*text);
  if (!v.ok() || !v->is_object()) return out;
  for (const auto& [id, entry] : v->as_object()) {
    // One bad entry discards the whole map, including entries already read: {"a":{"at":1},"b":3}
    // gives no toggles at all.
    if (!entry.is_object()) return {};
    Toggle t;
    for (const auto& [k, n] : entry.as_object()) {
      // The number check comes before the key is looked at, so even an unknown member has to be
      // numeric. Unknown members are then dropped and do not survive a rewrite.
      if (!n.is_number()) return {};
      if (k == "complete") t.complete = n.as_double();
      if (k == "at") t.at = n.as_double();
    }
    out[id] = t;
  }
  return out;
}

// The map iterates in id order and the members have a fixed order, so equal toggles encode to
// equal text. Absent members are left out and parse back as absent.
std::string EncodeToggles(const Toggles& t) {
  std::string out;
  json::Writer w(&out);
  w.BeginObject();
  for (const auto& [id, e] : t) {
    w.Key(id);
    w.BeginObject();
    if (e.at) {
      w.Key("at");
      w.Double(*e.at);
    }
    if (e.complete) {
      w.Key("complete");
      w.Double(*e.complete);
    }
    w.EndObject();
  }
  w.EndObject();
  return out;
}

}  // namespace

Result<void> WidgetToggleStore::Record(std::string_view task_id, bool completed,
                                       widgetkit::UserDefaults& defaults, TimePoint now) {
  return defaults.Update(kKey, [&](std::optional<std::string> cur) {
    Toggles t = ParseToggles(cur);
    // Replaces an earlier toggle of the same task, which restarts its window.
    t[std::string(task_id)] = Toggle{completed ? 1.0 : 0.0, Seconds(now)};
    return std::optional(EncodeToggles(t));
  });
}

// Reads without writing in the usual case, and goes through Update only when that first pass met
// an expired toggle.
WidgetToggleStore::Overrides WidgetToggleStore::GetOverrides(TimePoint now,
                                                             widgetkit::UserDefaults& defaults) {
  Overrides result;
  const double n = Seconds(now);
  bool pruned = false;
  Toggles kept;
  auto select = [&](const std::optional<std::string>& cur) {
    // Reset on entry because select can run twice; entries from the first pass would otherwise
    // linger in the second.
    kept.clear();
    pruned = false;
    for (const auto& [id, e] : ParseToggles(cur)) {
      double at = e.at.value_or(0);
      // An age of exactly kWindow is already expired, which agrees with next_expiry being the time
      // of the toggle plus kWindow.
      if (n - at < kWindow) {
        kept[id] = e;
      } else {
        pruned = true;
      }
    }
  };
  select(defaults.Get(kKey));
  if (pruned) {
    // Prune under the store's lock, re-reading so a concurrent record survives.
    (void)defaults.Update(kKey, [&](std::optional<std::string> cur) {
      // Refills kept from the fresh text, so the result below also includes a toggle recorded
      // since the first read.
      select(cur);
      return std::optional(EncodeToggles(kept));
    });
  }
  std::optional<double> earliest;
  for (const auto& [id, e] : kept) {
    result.values[id] = e.complete && *e.complete == 1.0;
    double at = e.at.value_or(0);
    if (!earliest || at < *earliest) earliest = at;
  }
  // The oldest kept toggle runs out first: with times 100 and 130 this is 100 + kWindow. With
  // nothing kept it stays unset.
  if (earliest) result.next_expiry = FromSeconds(*earliest + kWindow);
  return result;
}

std::optional<double> WidgetToggleStore::PendingAge(
    TimePoint now, const std::optional<std::filesystem::path>& widget_dir) {
  if (!widget_dir) return std::nullopt;
  std::error_code ec;
  std::filesystem::directory_iterator it(*widget_dir / "commands", ec);
  if (ec) return std::nullopt;
  std::optional<std::filesystem::file_time_type> oldest;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    if (it->path().extension() != ".json") continue;
    std::error_code tec;
    auto t = it->last_write_time(tec);
    // A file may vanish between being listed and being examined, so it is skipped without giving
    // up on the others.
    if (tec) continue;
    if (!oldest || t < *oldest) oldest = t;
  }
  if (!oldest) return std::nullopt;
  // The file clock may count from another epoch than the system clock, so the time is converted
  // before subtracting.
  auto sys = std::chrono::file_clock::to_sys(*oldest);
  return std::chrono::duration<double>(now - sys).count();
}

// The exact bytes matter because Key hashes them: a slash is escaped, no spaces are added, and
// UTF-8 bytes pass through unchanged. The parts a/b and c become ["a\/b","c"].
std::string PlatformJSONArray(const std::vector<std::string>& parts) {
  std::string out = "[";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += ',';
    out += '"';
    // Must be unsigned: where char is signed, a UTF-8 byte such as 0xC3 would be negative and fall
    // into the control character branch.
    for (unsigned char c : parts[i]) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '/':
          out += "\\/";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        default:
          if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
          } else {
            out += static_cast<char>(c);
          }
      }
    }
    out += '"';
  }
  out += ']';
  return out;
}

// Encoding the parts as an array keeps their boundaries, so "a","b" and "ab" hash differently.
// Each digest byte adds two lowercase digits, high half first: 0xAF adds "af".
std::string WidgetPageStore::Key(const std::vector<std::string>& parts) {
  std::string text = PlatformJSONArray(parts);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  static const char kHex[] = "0123456789abcdef";
  std::string out = kPrefix;
  for (unsigned char b : digest) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

bool WidgetPageStore::ValidKey(std::string_view key) {
  return key.size() == kKeyLength && key.starts_with(kPrefix);
}

// A missing, unparsable, non-integer or negative value reads as page 0. The upper bound is left to
// Clamped, which is given the page count.
int64_t WidgetPageStore::Read(std::string_view key, widgetkit::UserDefaults& defaults) {
  auto text = defaults.Get(key);
  if (!text) return 0;
  auto v = json::Value::Parse(*text);
  if (!v.ok()) return 0;
  if (v->is_int()) return std::max<int64_t>(v->as_int(), 0);
  return 0;
}

Result<void> WidgetPageStore::Write(int64_t index, std::string_view key,
                                    widgetkit::UserDefaults& defaults) {
  // A key of another shape is ignored and still reported as success, so nothing is stored under
  // it.
  if (!ValidKey(key)) return Ok();
  return defaults.Set(key, std::to_string(std::max<int64_t>(index, 0)));
}

int64_t WidgetPageStore::Clamped(int64_t index, int64_t count) {
  // The inner max keeps the upper bound from dropping below 0, which std::clamp does not allow.
  // Index 7 of 5 pages gives 4, and a count of 0 gives 0.
  return std::clamp<int64_t>(index, 0, std::max<int64_t>(count - 1, 0));
}

namespace {
std::set<std::string> ParseGroups(const std::optional<std::string>& text) {
  std::set<std::string> out;
  if (!text) return out;
  auto v = json::Value::Parse(*text);
  if (!v.ok() || !v->is_array()) return out;
  for (const auto& item : v->as_array()) {
    // A single item that is not a string empties the whole set.
    if (!item.is_string()) return {};
    out.insert(item.as_string());
  }
  return out;
}
}  // namespace

std::set<std::string> WidgetPageStore::CollapsedGroups(std::string_view key,
                                                       widgetkit::UserDefaults& defaults) {
  return ParseGroups(defaults.Get(std::string(key) + "-collapsed"));
}

Result<void> WidgetPageStore::SetCollapsed(bool collapsed, std::string_view group,
                                           std::string_view key,
                                           widgetkit::UserDefaults& defaults) {
  if (!ValidKey(key)) return Ok();
  // A failed update returns here, so the page is reset only once the group change is stored.
  OW_RETURN_IF_ERROR(
      defaults.Update(std::string(key) + "-collapsed", [&](std::optional<std::string> cur) {
        std::set<std::string> groups = ParseGroups(cur);
        if (collapsed) {
          groups.insert(std::string(group));
        } else {
          groups.erase(std::string(group));
        }
        std::string out;
        json::Writer w(&out);
        w.BeginArray();
        for (const auto& g : groups) w.String(g);  // std::set keeps them sorted
        w.EndArray();
        return std::optional(out);
      }));
  // Puts the index under the plain key back to the first page, whether the group was collapsed or
  // expanded.
  return defaults.Set(key, "0");
}

}  // namespace ow::widgets
