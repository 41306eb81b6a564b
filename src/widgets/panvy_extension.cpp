/*
 * Adapts the host's widget extension interface to the tasks widget. For a timeline or snapshot,
 * the host's configuration values become a WidgetConfiguration, a CollectionProvider builds a
 * TaskEntry from it, and Render lays that entry out as a display list. Intents are matched by name
 * and run against the same directory and user defaults that the provider reads, which is how a tap
 * shows up in the next entry. Providers and tag queries are built anew for each call, so only the
 * environment, the options and a fallback defaults store last between calls.
 */
#include "widgets/panvy_extension.h"

#include "widgets/configuration.h"
#include "widgets/intents.h"
#include "widgets/provider.h"
#include "widgets/snapshot.h"
#include "widgets/strings.h"
#include "widgets/view.h"

namespace ow::widgets {

namespace {

using widgetkit::ConfigValues;
using widgetkit::Family;

class PanvyExtension : public widgetkit::WidgetExtension {
 public:
  PanvyExtension(widgetkit::ExtensionEnvironment env, PanvyOptions options)
      : env_(std::move(env)), options_(std::move(options)) {
    // The provider requires a defaults store that is not null, so an in-memory one stands in when
    // the host gives none. Pages and toggles kept there last only as long as this object.
    if (!env_.defaults) {
      own_defaults_ = std::make_unique<widgetkit::MemoryUserDefaults>();
      env_.defaults = own_defaults_.get();
    }
  }

  widgetkit::WidgetDescriptor Describe() const override {
    widgetkit::WidgetDescriptor d;
    d.kind = kWidgetKind;
    d.display_name = "Tasks";
    d.description = "Keep your tasks nearby.";
    d.families = {Family::kSmall, Family::kMedium, Family::kLarge};
    d.configuration = CollectionIntentSchema();
    using widgetkit::Parameter;
    using widgetkit::ParameterKind;
    // The intent and parameter names here must match the strings that Perform looks up, and the
    // defaults must match its fallbacks: completed true, page 0, collapsed false. A name changed
    // on one side only would end in "unknown intent" or a silently used fallback.
    d.intents = {
        {"CompleteTaskIntent",
         "Check or uncheck task",
         {Parameter{"taskID", "Task", ParameterKind::kString, "", "", std::monostate{}},
          Parameter{"completed", "Completed", ParameterKind::kBool, "", "", true}},
         {}},
        {"ChangeWidgetPageIntent",
         "Change task page",
         {Parameter{"navigationKey", "Widget", ParameterKind::kString, "", "", std::monostate{}},
          Parameter{"page", "Page", ParameterKind::kInt, "", "", int64_t{0}}},
         {}},
        {"SetWidgetGroupCollapsedIntent",
         "Expand or collapse group",
         {Parameter{"navigationKey", "Widget", ParameterKind::kString, "", "", std::monostate{}},
          Parameter{"group", "Group", ParameterKind::kString, "", "", std::monostate{}},
          Parameter{"collapsed", "Collapsed", ParameterKind::kBool, "", "", false}},
         {}},
    };
    return d;
  }

  widgetkit::TimelineEntry Placeholder(const widgetkit::WidgetContext& ctx) override {
    return Render(Provider().Placeholder(), ctx);
  }

  widgetkit::TimelineEntry Snapshot(const ConfigValues& config,
                                    const widgetkit::WidgetContext& ctx) override {
    // Config runs before the provider, so raw host values don't reach it.
    return Render(Provider().Snapshot(Config(config), ctx.family, View(ctx)), ctx);
  }

  widgetkit::Timeline GetTimeline(const ConfigValues& config,
                                  const widgetkit::WidgetContext& ctx) override {
    auto t = Provider().GetTimeline(Config(config), ctx.family, View(ctx));
    widgetkit::Timeline out;
    // The timeline has a single entry; later states come from the host asking again once
    // reload_after has passed.
    out.entries.push_back(Render(t.entry, ctx));
    out.policy.kind = widgetkit::ReloadPolicy::Kind::kAfter;
    out.policy.after = t.reload_after;
    return out;
  }

  // Runs one intent by name. A parameter the getters don't find becomes an empty string or the
  // given default, and an unknown intent is an error with the code "invalid_intent".
  Result<void> Perform(const widgetkit::IntentCall& call) override {
    IntentEnvironment env{Dir(), env_.defaults, env_.reloader, env_.clock, env_.user_locale, {}};
    const auto& p = call.parameters;
    auto str = [&](std::string_view n) {
      const std::string* s = widgetkit::GetString(p, n);
      return s ? *s : std::string();
    };
    auto boolean = [&](std::string_view n, bool def) {
      const bool* b = widgetkit::GetBool(p, n);
      return b ? *b : def;
    };
    if (call.intent == "CompleteTaskIntent") {
      // A toggle without a task has nothing to act on, so an empty identifier is refused in the
      // same way as a missing one.
      if (str("taskID").empty()) {
        return Error::Coded("invalid_intent", Error::Plain("missing parameter \"taskID\""));
      }
      return CompleteTaskIntent{str("taskID"), boolean("completed", true)}.Perform(env);
    }
    if (call.intent == "ChangeWidgetPageIntent") {
      // Without a page the intent goes to page 0, the first one.
      const int64_t* page = widgetkit::GetInt(p, "page");
      return ChangeWidgetPageIntent{str("navigationKey"), page ? *page : 0}.Perform(env);
    }
    if (call.intent == "SetWidgetGroupCollapsedIntent") {
      return SetWidgetGroupCollapsedIntent{str("navigationKey"), str("group"),
                                           boolean("collapsed", false)}
          .Perform(env);
    }
    return Error::Coded("invalid_intent", Error::Plain("unknown intent \"" + call.intent + "\""));
  }

  std::vector<widgetkit::Entity> EntitiesFor(std::string_view type,
                                             const std::vector<std::string>& ids) override {
    // Tags are the one entity type here; another type gives an empty list, not an error.
    if (type != "TagEntity") return {};
    return ToEntities(Tags().EntitiesFor(ids));
  }
  std::vector<widgetkit::Entity> EntitiesMatching(std::string_view type,
                                                  std::string_view text) override {
    if (type != "TagEntity") return {};
    return ToEntities(Tags().EntitiesMatching(text));
  }
  std::vector<widgetkit::Entity> SuggestedEntities(std::string_view type) override {
    if (type != "TagEntity") return {};
    return ToEntities(Tags().SuggestedEntities());
  }

  std::string Localized(std::string_view english, std::string_view language) const override {
    return widgets::Localized(english, language);
  }

 private:
  // The first source that is set decides: the option, then the host's group container, then
  // WidgetDirectory(). When the option is set its answer is final, so a nullopt from it means no
  // directory and the group container isn't tried.
  std::optional<std::filesystem::path> Dir() const {
    if (options_.widget_dir) return options_.widget_dir();
    if (env_.group_container) return env_.group_container;
    return WidgetDirectory();
  }

  // The lookup captures this, so the provider must not outlive the extension. The methods here use
  // it as a temporary within one call.
  CollectionProvider Provider() const {
    return CollectionProvider(ProviderEnvironment{[this] { return Dir(); }, env_.defaults, env_.log,
                                                  env_.clock, env_.user_locale,
                                                  options_.time_zone});
  }

  WidgetConfiguration Config(const ConfigValues& values) const {
    widgetkit::Logger log(env_.log, kLogSubsystem, "configuration");
    return ConfigurationFromValues(values, &log);
  }

  // An entry dumped as JSON lists its pages, so asking for the JSON also makes the provider keep
  // the tasks of every page instead of just the shown one.
  static EntryView View(const widgetkit::WidgetContext& ctx) {
    return {ctx.content_height, ctx.with_entry_json};
  }

  TagQuery Tags() const { return TagQuery(Dir(), env_.user_locale, env_.log); }

  // Takes the tags by value so that their strings can be moved into the result.
  static std::vector<widgetkit::Entity> ToEntities(std::vector<TagEntity> tags) {
    std::vector<widgetkit::Entity> out;
    for (auto& t : tags) out.push_back({std::move(t.id), std::move(t.name)});
    return out;
  }

  // Lays the entry out for the family and content height of the context. The JSON is encoded from
  // the pages of the same layout as the display list, so the two agree, and it stays unset unless
  // the context asks for it.
  widgetkit::TimelineEntry Render(const TaskEntry& entry, const widgetkit::WidgetContext& ctx) {
    ViewEnvironment venv{env_.metrics, env_.resource_dir, ctx.with_entry_json};
    ViewResult v = TaskWidgetView(entry, ctx.family, ctx.content_height, venv);
    widgetkit::TimelineEntry out;
    out.date = entry.date;
    if (ctx.with_entry_json) out.entry_json = EncodeEntry(entry, v.pages);
    out.display = std::move(v.display);
    return out;
  }

  widgetkit::ExtensionEnvironment env_;
  PanvyOptions options_;
  // Set only when the host gave no store; env_.defaults then points into it, so it must not be
  // reset while the extension is in use.
  std::unique_ptr<widgetkit::UserDefaults> own_defaults_;
};

}  // namespace

std::unique_ptr<widgetkit::WidgetExtension> MakePanvyExtension(widgetkit::ExtensionEnvironment env,
                                                               PanvyOptions options) {
  return std::make_unique<PanvyExtension>(std::move(env), std::move(options));
}

}  // namespace ow::widgets
