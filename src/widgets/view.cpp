/*
 * Turns one TaskEntry into a ViewResult: a flat list of absolutely placed elements plus the page
 * count, the shown page and, on request, the rows of every page. TaskWidgetView asks the entry for
 * its shown tasks, has them split into pages for the available height, and walks the rows of the
 * shown page from top to bottom. The Layout helper holds the inputs and the growing list; its
 * methods append to that list, so call order is element order. Visible parts and the regions that
 * react to a tap are separate elements. Small free functions supply URLs, dates, colours and icon
 * paths.
 */
#include "widgets/view.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "widgets/dates.h"
#include "widgets/strings.h"

namespace ow::widgets {

using widgetkit::Accessibility;
using widgetkit::Color;
using widgetkit::DisplayList;
using widgetkit::Element;
using widgetkit::ElementKind;
using widgetkit::Family;
using widgetkit::Rect;
using widgetkit::TextStyle;
using widgetkit::Tone;

namespace {

constexpr char kSyncURL[] = "ostrelo-widgets://sync";
constexpr char kAddURL[] = "ostrelo-widgets://add";
constexpr char kSettingsURL[] = "ostrelo-widgets://settings";
// Gap between neighbouring parts of the header and page bar, and between stacked blocks. Row
// heights come from the size preset instead.
constexpr double kSpacing = 4;
constexpr double kHeaderHeight = 24;
constexpr double kPageBarHeight = 24;
// Used twice: taken off the height given to paging and used as the notice's own frame height, so
// both change together.
constexpr double kNoticeHeight = 14;

// The label is copied from the text before the text is moved into the element; swapping those
// lines would leave the label with a moved-from string. Callers that need another spoken form
// overwrite the label afterwards.
Element Text(std::string text, Rect frame, TextStyle style, Tone tone = Tone::kPrimary) {
  Element e;
  e.kind = ElementKind::kText;
  e.frame = frame;
  e.accessibility.label = text;
  e.accessibility.traits = widgetkit::kTraitStaticText;
  e.text = std::move(text);
  e.style = style;
  e.tone = tone;
  return e;
}

Element Symbol(std::string name, Rect frame, Tone tone = Tone::kPrimary,
               TextStyle style = TextStyle::kHeadline) {
  Element e;
  e.kind = ElementKind::kSymbol;
  e.frame = frame;
  e.symbol = std::move(name);
  e.tone = tone;
  e.style = style;
  e.accessibility.hidden = true;  // the control around it carries the label
  return e;
}

// A link has a region and a spoken label but no visible content. Callers append the symbol or text
// that shows in the same place as separate elements.
Element Link(std::string url, Rect frame, std::string label) {
  Element e;
  e.kind = ElementKind::kLink;
  e.frame = frame;
  e.url = std::move(url);
  e.accessibility.label = std::move(label);
  e.accessibility.traits = widgetkit::kTraitLink;
  return e;
}

// Like Link, this is only the region, its label and the intent to run; what is seen there is
// appended separately.
Element Button(widgetkit::IntentCall call, Rect frame, std::string label) {
  Element e;
  e.kind = ElementKind::kButton;
  e.frame = frame;
  e.intent = std::move(call);
  e.accessibility.label = std::move(label);
  e.accessibility.traits = widgetkit::kTraitButton;
  return e;
}

// The symbol frame centred in `box` with side `side`.
Rect Centered(const Rect& box, double w, double h) {
  // A 16 by 16 symbol in a 24 by 24 box gets an offset of (24 - 16) / 2 = 4 on both axes. A symbol
  // larger than its box would stick out equally on opposite sides.
  return {box.x + (box.width - w) / 2, box.y + (box.height - h) / 2, w, h};
}

// The name becomes part of a file name, so dots, slashes and upper case are refused. "home_2"
// passes, "2home" fails on its first character, and an empty name is refused before name[0] is
// read.
bool ValidIconName(std::string_view name) {
  if (name.empty() || name[0] < 'a' || name[0] > 'z') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// Works on references to the caller's entry, metrics and environment, so it must not outlive them.
// TaskWidgetView fills it by position as an aggregate, which makes the order of the fields part of
// its use.
struct Layout {
  const TaskEntry& entry;
  Family family;
  const widgetkit::TextMetrics& metrics;
  const ViewEnvironment& env;
  std::string lang;
  DisplayList out;

  std::string L(std::string_view key) const { return Localized(key, lang); }

  // Rounded up to a whole unit so that a frame of this width is not a fraction narrower than the
  // measured text.
  double W(std::string_view text, TextStyle s) const { return std::ceil(metrics.Width(text, s)); }

  // The tag rows of a task, in the task's order; unknown identifiers skipped.
  std::vector<const TagRow*> TagsOf(const TaskRow& t) const {
    // This local list hides the member of the same name. It holds pointers into the entry's
    // snapshot, so they are valid only while those tags stay in place.
    std::vector<const TagRow*> out;
    if (!t.tags || !entry.snapshot.tags) return out;
    for (const auto& id : *t.tags) {
      // The first tag with a matching identifier wins; the break keeps a duplicate tag row from
      // being added twice for one identifier.
      for (const auto& tag : *entry.snapshot.tags) {
        if (tag.id == id) {
          out.push_back(&tag);
          break;
        }
      }
    }
    return out;
  }

  void Ring(const std::vector<const TagRow*>& tags, Rect box) {
    Rect r = Centered(box, 20, 20);
    Element circle;
    circle.kind = ElementKind::kCircle;
    circle.frame = r;
    circle.tone = Tone::kPrimary;
    circle.accessibility.hidden = true;
    // With tags the circle is 4 wide and the coloured arcs appended after it are 2 wide on the
    // same frame, so the circle's tone remains visible beside the arcs.
    circle.line_width = tags.empty() ? 2 : 4;
    out.elements.push_back(circle);
    // Each tag gets an equal share of the ring. With 3 tags the arcs run 0 to 1/3, 1/3 to 2/3 and
    // 2/3 to 1. With no tags n is 0, but the loop body that divides by it does not run.
    const double n = static_cast<double>(tags.size());
    for (size_t i = 0; i < tags.size(); ++i) {
      Element arc;
      arc.kind = ElementKind::kArc;
      arc.frame = r;
      arc.tone = Tone::kCustom;
      arc.color = CategoryColor(tags[i]->color);
      arc.line_width = 2;
      arc.arc_from = static_cast<double>(i) / n;
      arc.arc_to = static_cast<double>(i + 1) / n;
      arc.accessibility.hidden = true;
      out.elements.push_back(arc);
    }
  }

  // Icon files by tag icon name, looked up once per view ("" for none).
  std::map<std::string, std::optional<std::filesystem::path>, std::less<>> icon_paths;

  // The returned reference points into the map and stays valid when later icons are added, since
  // std::map does not move its nodes. An absent icon and an empty name share the key "", which
  // fits because CategoryIconPath resolves both to the tag icon. A failed lookup is cached too, so
  // the files are not checked again.
  const std::optional<std::filesystem::path>& IconPath(const std::optional<std::string>& icon) {
    const std::string_view name = icon ? std::string_view(*icon) : std::string_view();
    auto it = icon_paths.find(name);
    if (it == icon_paths.end()) {
      it = icon_paths.emplace(std::string(name), CategoryIconPath(icon, env.resource_dir)).first;
    }
    return it->second;
  }

  void Icon(const TagRow& tag, Rect frame) {
    Element e;
    e.kind = ElementKind::kImage;
    e.frame = frame;
    // The symbol is set even when an image file is found; without a file it is the only picture
    // the element names.
    e.symbol = "tag";
    if (const auto& p = IconPath(tag.icon)) {
      e.image = p->string();
      e.has_backdrop = true;
      e.backdrop = Color{0.96, 0.90, 0.78, 1};
      e.inset = 2;
    }
    e.tone = Tone::kSecondary;
    e.accessibility.hidden = true;
    out.elements.push_back(e);
  }

  // Places the buttons from the right edge inwards and gives the title what is left. With x0 = 16
  // and cw = 300, the add button starts at 292, the sync button at 264, and the text must end by
  // 260. Returns the y at which the content below may start.
  double Header(double x0, double y0, double cw, int64_t open) {
    Rect line{x0, y0, cw, kHeaderHeight};
    double right = x0 + cw;
    const bool add = family != Family::kSmall;
    // Links are held back and appended after the title and count, while their symbols go in at
    // once. The list therefore has the title before the controls.
    std::vector<Element> buttons;
    if (add) {
      Rect b{right - 24, y0, 24, 24};
      out.elements.push_back(Symbol("plus", Centered(b, 16, 16)));
      buttons.push_back(Link(kAddURL, b, L("Add task")));
      right -= 24 + kSpacing;
    }
    if (entry.snapshot.is_available) {
      Rect b{right - 24, y0, 24, 24};
      out.elements.push_back(Symbol("arrow.clockwise", Centered(b, 16, 16)));
      buttons.push_back(Link(kSyncURL, b, L("Sync now")));
      right -= 24 + kSpacing;
    }
    // Zero open tasks give an empty string, which also drops the count's width and its gap of 6
    // from the sums below.
    std::string count = open > 0 ? FormatInteger(open, entry.snapshot.locale) : "";
    double count_w = count.empty() ? 0 : W(count, TextStyle::kHeadline);
    std::string title = L(CollectionTitle(entry.collection));
    double avail = right - x0 - (count.empty() ? 0 : count_w + 6);
    // The title shrinks to the space left before the count does; the lower bound of 0 prevents a
    // negative width in a narrow widget.
    double title_w = std::min(W(title, TextStyle::kHeadline), std::max(avail, 0.0));
    Element t = Text(title, {x0, line.y, title_w, line.height}, TextStyle::kHeadline);
    t.accessibility.traits |= widgetkit::kTraitHeader;
    out.elements.push_back(t);
    if (!count.empty()) {
      Element c = Text(count, {x0 + title_w + 6, line.y, count_w, line.height},
                       TextStyle::kHeadline, Tone::kSecondary);
      c.monospaced_digits = true;
      // The visible text is just the number, so the spoken label is replaced by a full phrase.
      c.accessibility.label = FormatCounts(L("%lld open tasks"), {std::to_string(open)});
      out.elements.push_back(c);
    }
    for (auto& b : buttons) out.elements.push_back(std::move(b));
    return y0 + kHeaderHeight + kSpacing;
  }

  void Heading(const WidgetDisplayRow& row, Rect box) {
    const bool collapsed = entry.collapsed_groups.contains(row.id);
    // The intent carries the state wanted after the tap, not a request to flip, so running it
    // twice has the same target.
    widgetkit::IntentCall call{
        "SetWidgetGroupCollapsedIntent",
        {{"navigationKey", entry.navigation_key}, {"group", row.id}, {"collapsed", !collapsed}}};
    out.elements.push_back(Symbol(collapsed ? "chevron.right" : "chevron.down",
                                  {box.x, box.y + (box.height - 10) / 2, 10, 10}, Tone::kSecondary,
                                  TextStyle::kSymbol9Semibold));
    std::string count = FormatInteger(row.count, entry.snapshot.locale);
    double count_w = W(count, TextStyle::kCaption2);
    double tx = box.x + 14;
    // The 12 is two gaps of 6, before and after the rule. With box.x = 16, width 300 and count_w =
    // 10, tx is 30 and the title may take 316 - 10 - 12 - 30 = 264.
    double title_w = std::min(W(row.title, TextStyle::kCaptionSemibold),
                              std::max(box.x + box.width - count_w - 12 - tx, 0.0));
    Element title = Text(row.title, {tx, box.y, title_w, box.height}, TextStyle::kCaptionSemibold);
    title.accessibility.hidden = true;
    out.elements.push_back(title);
    double rule_x = tx + title_w + 6;
    double rule_w = box.x + box.width - count_w - 6 - rule_x;
    // A title using its full allowance leaves no room for the rule: with the numbers above rule_x
    // is 300 and rule_w is 316 - 10 - 6 - 300 = 0, so none is added.
    if (rule_w > 0) {
      Element rule;
      rule.kind = ElementKind::kRule;
      rule.frame = {rule_x, box.y + box.height / 2, rule_w, 1};
      rule.tone = Tone::kTertiary;
      rule.accessibility.hidden = true;
      out.elements.push_back(rule);
    }
    Element c = Text(count, {box.x + box.width - count_w, box.y, count_w, box.height},
                     TextStyle::kCaption2, Tone::kSecondary);
    c.accessibility.hidden = true;
    out.elements.push_back(c);
    // The button covers the whole heading and speaks both title and count, which is why those two
    // texts are hidden from accessibility.
    Element b = Button(std::move(call), box, row.title + ": " + count);
    b.accessibility.value = L(collapsed ? "Collapsed" : "Expanded");
    b.accessibility.hint = L(collapsed ? "Expand group" : "Collapse group");
    b.accessibility.traits |= widgetkit::kTraitHeader;
    out.elements.push_back(std::move(b));
  }

  // Splits the line into a 30 wide tick control and a link over the rest. Within the link area,
  // `right` moves left past the chevron and then the icons, and the title gets the width that
  // remains.
  void TaskLine(const TaskRow& task, Rect box) {
    auto tags = TagsOf(task);
    // Tick control.
    Rect tick{box.x, box.y, 30, box.height};
    if (task.completed) {
      out.elements.push_back(
          Symbol("checkmark.circle.fill", Centered(tick, 20, 20), Tone::kSecondary));
    } else {
      Ring(tags, tick);
    }
    widgetkit::IntentCall call{"CompleteTaskIntent",
                               {{"taskID", task.id}, {"completed", !task.completed}}};
    // Built here but appended at the end of the method, after the link, so `b` must stay untouched
    // until then.
    Element b = Button(std::move(call), tick,
                       L(task.completed ? "Mark as not done" : "Mark as done") + ": " + task.title);
    b.accessibility.value = L(task.completed ? "Done" : "Not done");

    // Link region: the rest of the line.
    double lx = box.x + 30 + 6;
    // Starts 36 from the left edge, so link and tick button do not overlap. It spans the chevron
    // and icons as well as the text.
    Rect link{lx, box.y, box.x + box.width - lx, box.height};
    double right = link.x + link.width;
    if (family != Family::kSmall) {
      out.elements.push_back(Symbol("chevron.right",
                                    {right - 8, box.y + (box.height - 10) / 2, 8, 10},
                                    Tone::kTertiary, TextStyle::kSymbol9Semibold));
      right -= 8 + 6;
    }
    std::vector<std::string> names;
    if (entry.show_tag_icons && !tags.empty()) {
      // Icons are 24 wide with gaps of 4: three tags need 3 * 24 + 2 * 4 = 80. The check for empty
      // tags above matters here, because size() - 1 is unsigned and would wrap for an empty list.
      double icons_w = static_cast<double>(tags.size()) * 24 + (tags.size() - 1) * 4.0;
      double ix = right - icons_w;
      Rect group{ix, box.y + (box.height - 24) / 2, icons_w, 24};
      for (const TagRow* t : tags) {
        Icon(*t, {ix, group.y, 24, 24});
        ix += 28;
        names.push_back(t->name);
      }
      // The icons themselves are hidden from accessibility; this group over them speaks the tag
      // names joined by commas.
      Element g;
      g.kind = ElementKind::kGroup;
      g.frame = group;
      for (size_t i = 0; i < names.size(); ++i) {
        if (i) g.accessibility.label += ", ";
        g.accessibility.label += names[i];
      }
      out.elements.push_back(g);
      right -= icons_w + 6;
    }
    std::string detail;
    const bool has_date = task.due_date && !task.due_date->empty();
    const bool has_time = task.due_time && !task.due_time->empty();
    // In the today collection the date is left out, so a task with a date but no time has no
    // detail line there. A time without a date is shown in any collection.
    if (has_date && entry.collection != WidgetCollection::kToday) {
      detail = FormattedDate(*task.due_date, entry.snapshot.locale);
      if (has_time) detail += " · " + *task.due_time;
    } else if (has_time) {
      detail = *task.due_time;
    }
    double tw = std::max(right - lx, 0.0);
    double title_line = metrics.LineHeight(TextStyle::kBody13Medium);
    // An estimate from the measured width: a title wider than its space reserves two lines, and
    // max_lines below limits it to the same number.
    int lines = W(task.title, TextStyle::kBody13Medium) > tw ? 2 : 1;
    double detail_h = detail.empty() ? 0 : metrics.LineHeight(TextStyle::kCaption2);
    double block = title_line * lines + (detail.empty() ? 0 : 3 + detail_h);
    // Centres title and detail as one block. With a title line of 16, a detail line of 13 and the
    // gap of 3, the block is 32, so a row of 44 starts it 6 down. A block taller than the row
    // starts at the row's top instead of reaching into the row above.
    double ty = box.y + std::max((box.height - block) / 2, 0.0);
    Element title = Text(task.title, {lx, ty, tw, title_line * lines}, TextStyle::kBody13Medium,
                         task.completed ? Tone::kSecondary : Tone::kPrimary);
    title.max_lines = 2;
    title.strikethrough = task.completed;
    out.elements.push_back(title);
    if (!detail.empty()) {
      out.elements.push_back(Text(detail, {lx, ty + title_line * lines + 3, tw, detail_h},
                                  TextStyle::kCaption2, Tone::kSecondary));
    }
    Element l =
        Link(TaskURL(task.id), link, detail.empty() ? task.title : task.title + ", " + detail);
    l.accessibility.hint = L("Open task to view or edit");
    out.elements.push_back(std::move(l));
    out.elements.push_back(std::move(b));
  }

  // `shown` counts from 0 and is raised by 1 only for display: page 0 of 3 reads "1 / 3". Callers
  // use this only with at least one page.
  void PageBar(double x0, double y, int64_t shown, size_t count) {
    const int64_t n = static_cast<int64_t>(count);
    Rect prev{x0, y, 28, kPageBarHeight};
    out.elements.push_back(Symbol("chevron.left", Centered(prev, 10, 12),
                                  shown > 0 ? Tone::kPrimary : Tone::kTertiary));
    Element pb = Button(
        {"ChangeWidgetPageIntent", {{"navigationKey", entry.navigation_key}, {"page", shown - 1}}},
        prev, L("Previous page"));
    // On the first page the intent above would ask for page -1; the button is disabled there, and
    // the trait tells accessibility the same.
    pb.disabled = shown <= 0;
    if (pb.disabled) pb.accessibility.traits |= widgetkit::kTraitNotEnabled;
    out.elements.push_back(std::move(pb));
    std::string a = FormatInteger(shown + 1, entry.snapshot.locale);
    std::string b = FormatInteger(n, entry.snapshot.locale);
    std::string text = FormatCounts(L("%lld / %lld"), {a, b});
    double tw = W(text, TextStyle::kCaption);
    Element t = Text(text, {prev.x + 28 + kSpacing, y, tw, kPageBarHeight}, TextStyle::kCaption);
    t.monospaced_digits = true;
    t.accessibility.label = FormatCounts(L("Page %lld of %lld"), {a, b});
    out.elements.push_back(t);
    // Placed after the measured page text, so the next button moves sideways when the numbers need
    // more digits.
    Rect next{prev.x + 28 + kSpacing + tw + kSpacing, y, 28, kPageBarHeight};
    out.elements.push_back(Symbol("chevron.right", Centered(next, 10, 12),
                                  shown < n - 1 ? Tone::kPrimary : Tone::kTertiary));
    Element nb = Button(
        {"ChangeWidgetPageIntent", {{"navigationKey", entry.navigation_key}, {"page", shown + 1}}},
        next, L("Next page"));
    // The same test as the symbol's tone, reversed; both must change together or a dimmed arrow
    // would still react.
    nb.disabled = shown >= n - 1;
    if (nb.disabled) nb.accessibility.traits |= widgetkit::kTraitNotEnabled;
    out.elements.push_back(std::move(nb));
  }
};

}  // namespace

std::string TaskURL(std::string_view id) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out = "ostrelo-widgets://task?id=";
  // Reads bytes as unsigned so that c >> 4 stays within 0 to 15 for bytes above 0x7F; a negative
  // value would index outside kHex. Encoding goes byte by byte: a space becomes %20, and a
  // two-byte UTF-8 letter becomes two escapes.
  for (unsigned char c : id) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '.' || c == '_' || c == '~';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string FormattedDate(std::string_view text, std::string_view locale) {
  auto d = ParseDay(text);
  if (!d) return std::string(text);
  return FormatDay(*d, DateStyle::kShort, locale);
}

Color CategoryColor(const std::optional<std::string>& text) {
  constexpr uint64_t kDefault = 0x3877B8;
  std::string s;
  // Drops each '#' wherever it stands, not only a leading one.
  for (char c : text.value_or("#3877B8")) {
    if (c != '#') s += c;
  }
  uint64_t v = kDefault;
  size_t i = 0;
  bool negative = false;
  // Consumes one optional sign. If nothing follows it, `ok` below is false and the default colour
  // is kept, as it is for an empty text.
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  bool ok = i < s.size();
  uint64_t acc = 0;
  for (; ok && i < s.size(); ++i) {
    char c = s[i];
    int d = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                   : -1;
    // Checked before multiplying: once acc exceeds UINT64_MAX >> 4, another hex digit would push
    // bits out at the top. Extra leading zeros do not trigger it, since acc stays 0.
    if (d < 0 || acc > (UINT64_MAX >> 4)) {
      ok = false;
      break;
    }
    acc = acc * 16 + static_cast<uint64_t>(d);
  }
  // An unsigned parse accepts "-0" but no other negative number.
  if (ok && negative && acc != 0) ok = false;
  if (ok) v = acc;
  // Only the low 24 bits count. "#FFF" is read as 0x000FFF, giving red 0, green 15 and blue 255,
  // and digits above the lowest six have no effect.
  return Color{static_cast<double>((v >> 16) & 0xFF) / 255.0,
               static_cast<double>((v >> 8) & 0xFF) / 255.0, static_cast<double>(v & 0xFF) / 255.0,
               1};
}

std::optional<std::filesystem::path> CategoryIconPath(const std::optional<std::string>& icon,
                                                      const std::filesystem::path& resource_dir) {
  std::string name = icon && ValidIconName(*icon) ? *icon : "tag";
  // The overload taking an error code does not throw; a path that cannot be examined counts as not
  // being a regular file, and the fallback is tried next.
  std::error_code ec;
  auto p = resource_dir / "icons" / ("category-" + name + ".png");
  if (std::filesystem::is_regular_file(p, ec)) return p;
  p = resource_dir / "icons" / "category-tag.png";
  if (std::filesystem::is_regular_file(p, ec)) return p;
  return std::nullopt;
}

namespace {

// Shared by TasksForShownPage and TaskWidgetView so that both choose the size preset from the same
// height. Zero and negative heights both select the family's default.
double ContentHeight(Family family, double content_height) {
  if (content_height > 0) return content_height;
  return widgetkit::FamilySize(family).height - 2 * widgetkit::kContentPadding;
}

}  // namespace

size_t TasksForShownPage(const TaskEntry& entry, Family family, double content_height) {
  // Must rest on the same preset as the view itself, or the task limit would not match the pages
  // that get laid out.
  const SizePreset preset = PresetForHeight(ContentHeight(family, content_height));
  // The stalled-sync notice only ever makes pages shorter.
  const auto rows =
      family == Family::kSmall
          ? size_t{1}
          : static_cast<size_t>(std::max(preset.paging_height / preset.row_height, 0.0));
  // A negative stored page counts as page 0. With page_index 2, a paging height of 200 and rows of
  // 40, the result is 3 pages of 5 rows, so 15 tasks.
  const auto pages = static_cast<uint64_t>(std::max<int64_t>(entry.page_index, 0)) + 1;
  // Saturates instead of letting the product wrap to a small limit. Testing rows first avoids a
  // division by zero; with no rows the result is 0.
  if (rows != 0 && pages > SIZE_MAX / rows) return SIZE_MAX;
  return static_cast<size_t>(pages) * rows;
}

ViewResult TaskWidgetView(const TaskEntry& entry, Family family, double content_height,
                          const ViewEnvironment& env) {
  // Shared by calls that bring no metrics; as a function-local static it also outlives the
  // reference taken to it.
  static const widgetkit::ApproximateTextMetrics kApprox;
  const widgetkit::TextMetrics& metrics = env.metrics ? *env.metrics : kApprox;
  widgetkit::Size outer = widgetkit::FamilySize(family);
  const double pad = widgetkit::kContentPadding;
  double h = ContentHeight(family, content_height);
  // A given content height sets the height of the whole display, while the width stays that of the
  // family.
  outer.height = h + 2 * pad;
  const double x0 = pad, y0 = pad, cw = outer.width - 2 * pad;

  // The entry's locale selects French only when it is exactly "fr"; numbers and dates use the
  // locale itself. The last two initialisers are the empty display list and icon cache.
  Layout lay{entry, family, metrics, env, entry.snapshot.locale == "fr" ? "fr" : "en", {}, {}};
  lay.out.size = outer;
  ViewResult result;

  // Only as many shown tasks as the page needs are selected, unless every
  // page is asked for.
  ShownTasks shown;
  // Without a usable snapshot `shown` keeps its default value, which the header below still reads.
  if (entry.snapshot.is_available) {
    shown =
        entry.Shown(env.all_pages ? SIZE_MAX : TasksForShownPage(entry, family, content_height));
  }
  // Comes first because its return value is where the content below begins.
  double y = lay.Header(x0, y0, cw, shown.open);

  if (!entry.snapshot.is_available) {
    std::string msg = lay.L("Open Ostrelo Widgets to connect this widget.");
    double lh = metrics.LineHeight(TextStyle::kCaption);
    int lines = lay.W(msg, TextStyle::kCaption) > cw ? 2 : 1;
    Element m = Text(msg, {x0, y, cw, lh * lines}, TextStyle::kCaption, Tone::kSecondary);
    m.max_lines = 3;
    lay.out.elements.push_back(m);
    y += lh * lines + kSpacing;
    std::string label = lay.L("Connect");
    // The 24 and 12 are padding for the capsule, 12 at each side and 6 above and below; the text
    // frame further down subtracts the same amounts.
    double bw = lay.W(label, TextStyle::kCaptionSemibold) + 24;
    double bh = metrics.LineHeight(TextStyle::kCaptionSemibold) + 12;
    Element cap;
    cap.kind = ElementKind::kCapsule;
    cap.frame = {x0, y, bw, bh};
    cap.tone = Tone::kAccent;
    cap.opacity = 0.15;
    cap.accessibility.hidden = true;
    lay.out.elements.push_back(cap);
    Element t =
        Text(label, {x0 + 12, y + 6, bw - 24, bh - 12}, TextStyle::kCaptionSemibold, Tone::kAccent);
    t.accessibility.hidden = true;
    lay.out.elements.push_back(t);
    // The link takes the capsule's frame and carries the label, so the capsule and its text are
    // hidden from accessibility.
    lay.out.elements.push_back(Link(kSettingsURL, cap.frame, label));
    result.display = std::move(lay.out);
    return result;
  }

  const SizePreset preset = PresetForHeight(h);
  double paging = preset.paging_height;
  // The notice takes its line from the rows' area, but never so much that a
  // heading and one row no longer fit.
  if (entry.sync_stalled) {
    // A paging height of 200 becomes 186. With rows of 40 and headings of 20 the floor is 60, so
    // 70 becomes 60 rather than 56.
    paging = std::max(paging - kNoticeHeight, preset.row_height + preset.heading_height);
  }
  const bool no_tasks = shown.shown == 0;
  // Passing -1 asks for the layout of all pages; otherwise only the stored page is requested,
  // matching the limited selection of tasks above.
  const PageLayout layout =
      entry.LayoutPages(shown, paging, family == Family::kSmall, preset.row_height,
                        preset.heading_height, env.all_pages ? -1 : entry.page_index);
  result.page_count = layout.page_count;
  // The stored index can lie beyond the last page when tasks have gone since it was saved, so the
  // drawn page may differ from page_index.
  result.shown_page = ShownPageIndex(entry.page_index, result.page_count);
  if (env.all_pages) {
    result.pages.reserve(result.page_count);
    for (size_t i = 0; i < result.page_count; ++i) {
      result.pages.push_back(entry.MaterializePage(layout, i, shown));
    }
  }

  if (no_tasks) {
    lay.out.elements.push_back(Text(lay.L("No tasks in this collection."),
                                    {x0, y, cw, metrics.LineHeight(TextStyle::kCaption)},
                                    TextStyle::kCaption, Tone::kSecondary));
  } else if (result.page_count > 0) {
    const auto shown_index = static_cast<size_t>(result.shown_page);
    Page made;
    // Points at the row list already made for result.pages, or at the local one, which avoids a
    // copy. result.pages must not grow while this pointer is in use.
    const Page* page = &made;
    if (env.all_pages) {
      page = &result.pages[shown_index];
    } else {
      // A layout for one page counts its pages from first_page, so the index is made relative:
      // showing page 7 with first_page 7 asks for page 0 of the layout.
      made = entry.MaterializePage(layout, shown_index - layout.first_page, shown);
    }
    double ry = y;
    for (const auto& row : *page) {
      // The heading test has to come first, since row.task is dereferenced in the other branch.
      if (row.IsHeading()) {
        lay.Heading(row, {x0, ry, cw, preset.heading_height});
        ry += preset.heading_height;
      } else {
        lay.TaskLine(*row.task, {x0, ry, cw, preset.row_height});
        ry += preset.row_height;
      }
    }
  }
  // Works upwards from the content's lower edge. With y0 = 16, h = 300 and a page bar, that edge
  // is 316, the bar starts at 292, and the notice runs from 274 to 288.
  double bottom = y0 + h;
  if (result.page_count > 0) bottom -= kPageBarHeight;
  if (entry.sync_stalled) {
    double ny = bottom - kSpacing - kNoticeHeight;
    Rect r{x0, ny, cw, kNoticeHeight};
    lay.out.elements.push_back(Symbol("arrow.triangle.2.circlepath", {x0, ny + 2, 10, 10},
                                      Tone::kSecondary, TextStyle::kCaption2));
    std::string msg = lay.L("Waiting to sync. Open Ostrelo Widgets.");
    Element t =
        Text(msg, {x0 + 14, ny, cw - 14, kNoticeHeight}, TextStyle::kCaption2, Tone::kSecondary);
    // The link over the full line speaks the same message, so the text is hidden to keep it from
    // being read twice.
    t.accessibility.hidden = true;
    lay.out.elements.push_back(t);
    lay.out.elements.push_back(Link(kSyncURL, r, msg));
  }
  if (result.page_count > 0) {
    // Fixed to the lower edge of the content whatever the number of rows, so its buttons keep
    // their height from page to page.
    lay.PageBar(x0, y0 + h - kPageBarHeight, result.shown_page, result.page_count);
  }
  // Empties the Layout's list, so nothing may be appended through `lay` after this.
  result.display = std::move(lay.out);
  return result;
}

}  // namespace ow::widgets
