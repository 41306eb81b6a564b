/*
 * Answers queries on a laid-out widget and writes it out as JSON. The order of the elements is
 * their stacking order: painting, encoding and text collection go forward, while hit testing goes
 * backward to meet the topmost element first. The encoder writes kind and frame for every element,
 * then members chosen by kind, then tone and accessibility where they apply.
 */
#include "widgetkit/display_list.h"

#include "json/writer.h"

namespace ow::widgetkit {

FontFace StyleFont(TextStyle s) {
  switch (s) {
    case TextStyle::kHeadline:
      return {13, 700};
    case TextStyle::kCaption:
      return {10, 400};
    case TextStyle::kCaptionSemibold:
      return {10, 600};
    case TextStyle::kCaption2:
      return {9, 400};
    case TextStyle::kBody13Medium:
      return {13, 500};
    case TextStyle::kSymbol9Semibold:
      return {9, 600};
  }
  // Reached only by a value outside the enumerators; with no default label, compilers can warn
  // when a new style is left out of the switch.
  return {13, 400};
}

const Element* DisplayList::HitTest(double x, double y) const {
  for (auto it = elements.rbegin(); it != elements.rend(); ++it) {
    // Drawn elements never block a click, so text lying over a link leaves the link clickable.
    if (it->kind != ElementKind::kLink && it->kind != ElementKind::kButton) continue;
    // A disabled control is passed over rather than ending the search, so a click on it reaches an
    // enabled link or button beneath.
    if (it->disabled || !it->frame.Contains(x, y)) continue;
    // Points into `elements`; adding or removing elements, or replacing the list, can leave it
    // dangling.
    return &*it;
  }
  return nullptr;
}

std::vector<std::string> DisplayList::Texts() const {
  std::vector<std::string> out;
  for (const auto& e : elements) {
    if (e.kind == ElementKind::kText) out.push_back(e.text);
  }
  return out;
}

std::string_view ElementKindName(ElementKind k) {
  switch (k) {
    case ElementKind::kText:
      return "text";
    case ElementKind::kSymbol:
      return "symbol";
    case ElementKind::kImage:
      return "image";
    case ElementKind::kRule:
      return "rule";
    case ElementKind::kCircle:
      return "circle";
    case ElementKind::kArc:
      return "arc";
    case ElementKind::kCapsule:
      return "capsule";
    case ElementKind::kLink:
      return "link";
    case ElementKind::kButton:
      return "button";
    case ElementKind::kGroup:
      return "group";
  }
  return "text";
}

namespace {

void WriteColor(json::Writer& w, const Color& c) {
  w.BeginArray();
  w.Double(c.r);
  w.Double(c.g);
  w.Double(c.b);
  w.Double(c.a);
  w.EndArray();
}

std::string_view ToneName(Tone t) {
  switch (t) {
    case Tone::kPrimary:
      return "primary";
    case Tone::kSecondary:
      return "secondary";
    case Tone::kTertiary:
      return "tertiary";
    case Tone::kAccent:
      return "accent";
    case Tone::kCustom:
      return "custom";
  }
  return "primary";
}

}  // namespace

// Style, opacity, digit spacing, backdrop and inset are not written, so the JSON is not enough to
// rebuild the list. Members that are left out below have a meaning by their absence, such as no
// strikethrough.
std::string EncodeDisplayList(const DisplayList& list) {
  std::string out;
  json::Writer w(&out);
  w.BeginObject();
  w.Key("width");
  w.Double(list.size.width);
  w.Key("height");
  w.Double(list.size.height);
  w.Key("elements");
  w.BeginArray();
  for (const auto& e : list.elements) {
    w.BeginObject();
    w.Key("kind");
    w.String(ElementKindName(e.kind));
    w.Key("frame");
    w.BeginArray();
    w.Double(e.frame.x);
    w.Double(e.frame.y);
    w.Double(e.frame.width);
    w.Double(e.frame.height);
    w.EndArray();
    switch (e.kind) {
      case ElementKind::kText:
        w.Key("text");
        w.String(e.text);
        w.Key("maxLines");
        w.Int(e.max_lines);
        if (e.strikethrough) {
          w.Key("strikethrough");
          w.Bool(true);
        }
        break;
      case ElementKind::kSymbol:
        w.Key("symbol");
        w.String(e.symbol);
        break;
      case ElementKind::kImage:
        w.Key("image");
        w.String(e.image);
        w.Key("fallbackSymbol");
        // The `symbol` field serves two kinds: here it is the fallback for the picture, for
        // kSymbol it is the content itself.
        w.String(e.symbol);
        break;
      // A full circle shares the arc's members; with the default fractions it is written as from 0
      // to 1.
      case ElementKind::kCircle:
      case ElementKind::kArc:
        w.Key("lineWidth");
        w.Double(e.line_width);
        w.Key("from");
        w.Double(e.arc_from);
        w.Key("to");
        w.Double(e.arc_to);
        break;
      case ElementKind::kLink:
        w.Key("url");
        w.String(e.url);
        break;
      case ElementKind::kButton:
        w.Key("intent");
        w.String(e.intent.intent);
        w.Key("parameters");
        // The parameters are already encoded as a JSON object, so they go in raw; String would
        // turn them into quoted text.
        w.Raw(EncodeConfigValues(e.intent.parameters));
        w.Key("disabled");
        w.Bool(e.disabled);
        break;
      // Rules, capsules and groups are described by their frame alone, apart from the tone and
      // accessibility below.
      default:
        break;
    }
    // Links, buttons and groups draw nothing themselves, so a tone would mean nothing for them.
    if (e.kind != ElementKind::kLink && e.kind != ElementKind::kButton &&
        e.kind != ElementKind::kGroup) {
      w.Key("tone");
      w.String(ToneName(e.tone));
      if (e.tone == Tone::kCustom) {
        w.Key("color");
        WriteColor(w, e.color);
      }
    }
    const Accessibility& a = e.accessibility;
    // Hidden takes precedence: a label set on a hidden element is not written.
    if (a.hidden) {
      w.Key("accessibilityHidden");
      w.Bool(true);
    } else if (!a.label.empty() || !a.value.empty() || !a.hint.empty() || a.traits) {
      // One non-empty member is enough to write all four, so an element with only a label also
      // gets an empty value and hint and traits of 0.
      w.Key("accessibility");
      w.BeginObject();
      w.Key("label");
      w.String(a.label);
      w.Key("value");
      w.String(a.value);
      w.Key("hint");
      w.String(a.hint);
      w.Key("traits");
      w.Uint(a.traits);
      w.EndObject();
    }
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  return out;
}

}  // namespace ow::widgetkit
