// The task schema: which record kinds and fields the Ostrelo task workspace
// holds and what their values may be. The two checks are the hooks the helper
// program puts into its sync core Config (MakeConfig()); the sync core runs
// them wherever operations enter a view.
//
// Every violation is "invalid_task" without cause. Thread-safe: the functions
// keep no state of their own (the time-zone database is loaded once, on first
// use, from the system's zoneinfo directory).
#pragma once

#include "base/result.h"
#include "synccore/config.h"
#include "synccore/model.h"

namespace ow::tasks {

// The data model's namespace, carried by every change of a task workspace.
inline constexpr char kNamespace[] = "studio.zarvik.ostrelo.task.v1";

// Record kinds.
inline constexpr char kTaskKind[] = "task";
inline constexpr char kTagKind[] = "tag";

// Judges one operation's kind, field and value (identifiers, replaced versions
// and source are the generic checks' business). A "task" may set "title",
// "details", "completed", "priority", "dueDate", "dueTime", "timeZone",
// "checklist", "recurrence", "rollover", "tags", "parentId", "deleted",
// "retracted" and "createdAt"; a "tag" may set "name", "color", "icon" and
// "deleted". docs/model.md lists the value rules.
Result<void> ValidateOperation(const synccore::Operation& op);

// Judges one record: unless its winning "deleted" value is exactly "true", it
// must have a non-empty winning "name" (tags) or "title" (every other kind).
Result<void> ValidateRecord(const synccore::Record& record);

// Judges a projected view: every record whose winning "deleted" value is not
// exactly "true" must have a non-empty winning "name" (tags) or "title"
// (every other kind). The first record that fails gives "invalid_task".
Result<void> ValidateRecords(const synccore::View& view);

// The helper program's sync core configuration: kNamespace, the platforms
// "android", "macos", "windows" and "linux", and the two checks above.
synccore::Config MakeConfig();

}  // namespace ow::tasks
