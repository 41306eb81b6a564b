/*
 * Turns a widget click into saved state and a reload request. A tick runs in a fixed order:
 * commands folder, command file, override, reload. When the folder or the file fails, it returns
 * before the last two, so no override is left for a change that was not saved. Page and collapse
 * changes drop storage errors and still succeed. Clock, UUID source, stores and reloader come from
 * IntentEnvironment.
 */
#include "widgets/intents.h"

#include <sys/random.h>

#include <cstdio>

#include "json/writer.h"
#include "widgetkit/files.h"
#include "widgets/dates.h"
#include "widgets/strings.h"

namespace ow::widgets {

namespace {

TimePoint Now(const IntentEnvironment& env) {
  return env.clock ? env.clock() : std::chrono::system_clock::now();
}

void Reload(const IntentEnvironment& env) {
  if (env.reloader) env.reloader->ReloadAllTimelines(kWidgetKind);
}

std::string UserLanguage(const IntentEnvironment& env) { return LanguageCode(env.user_locale); }

}  // namespace

std::string NewUpperUUID() {
  unsigned char b[16];
  size_t got = 0;
  while (got < sizeof b) {
    // getrandom may return fewer bytes than asked for, so the loop goes on until all 16 are
    // filled.
    ssize_t n = getrandom(b + got, sizeof b - got, 0);
    if (n <= 0) std::abort();  // no random source: nothing sensible to do
    got += static_cast<size_t>(n);
  }
  // Sets the version to 4 and the variant to binary 10, leaving the other bits random: 0xAB
  // becomes 0x4B here, and 0xFF becomes 0xBF below.
  b[6] = (b[6] & 0x0F) | 0x40;
  b[8] = (b[8] & 0x3F) | 0x80;
  char out[37];
  std::snprintf(out, sizeof out,
                "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                b[15]);
  return out;
}

std::string CommandFileName(TimePoint now, std::string_view uuid) {
  double ms = std::chrono::duration<double, std::milli>(now.time_since_epoch()).count();
  char buf[64];
  // Padding to 13 digits makes the names sort by time as plain text; without it 42 would come
  // after 1715342400000.
  std::snprintf(buf, sizeof buf, "%013.0f", ms);
  return std::string(buf) + "-" + std::string(uuid) + ".json";
}

std::string EncodeCommand(std::string_view uuid, std::string_view task_id, bool completed) {
  std::string out;
  json::Writer w(&out);
  w.BeginObject();
  w.Key("version");
  w.Int(1);
  w.Key("id");
  w.String(uuid);
  w.Key("action");
  w.String("complete");
  w.Key("taskId");
  w.String(task_id);
  w.Key("title");
  w.String("");
  // An untick keeps the action "complete" and differs from a tick in this flag alone.
  w.Key("completed");
  w.Bool(completed);
  w.EndObject();
  return out;
}

Result<void> CompleteTaskIntent::Perform(const IntentEnvironment& env) const {
  const std::string lang = UserLanguage(env);
  if (!env.widget_dir) {
    return Error::Coded(
        "not_connected",
        Error::Plain(Localized("Open Ostrelo Widgets to connect this widget.", lang)));
  }
  std::filesystem::path dir = *env.widget_dir / "commands";
  if (auto r = widgetkit::MakeDirectories(dir); !r.ok()) {
    return Error::Coded("write_failed",
                        Error::Plain(Localized("Could not create the commands folder.", lang)));
  }
  // Read once, so the file name and the override carry the same moment; the UUID likewise goes
  // into both the name and the body.
  const TimePoint now = Now(env);
  const std::string uuid = env.new_uuid ? env.new_uuid() : NewUpperUUID();
  if (auto r = widgetkit::WriteFileAtomic(dir / CommandFileName(now, uuid),
                                          EncodeCommand(uuid, task_id, completed), 0600);
      !r.ok()) {
    return Error::Coded(
        "write_failed",
        Error::Plain(Localized("Could not save the change for Ostrelo Widgets.", lang)));
  }
  if (env.defaults) {
    // The command is on its way whatever happens here; a lost override only
    // delays the struck-through look until the snapshot catches up.
    (void)WidgetToggleStore::Record(task_id, completed, *env.defaults, now);
  }
  Reload(env);
  return Ok();
}

Result<void> ChangeWidgetPageIntent::Perform(const IntentEnvironment& env) const {
  if (env.defaults) (void)WidgetPageStore::Write(page, navigation_key, *env.defaults);
  Reload(env);
  return Ok();
}

Result<void> SetWidgetGroupCollapsedIntent::Perform(const IntentEnvironment& env) const {
  if (env.defaults) {
    (void)WidgetPageStore::SetCollapsed(collapsed, group, navigation_key, *env.defaults);
  }
  Reload(env);
  return Ok();
}

}  // namespace ow::widgets
