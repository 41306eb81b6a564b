// Widget families (small, medium, large) with their sizes in points and the
// textual names that configurations and page keys use. Pure values.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ow::widgetkit {

enum class Family { kSmall, kMedium, kLarge };

struct Size {
  double width = 0;
  double height = 0;
};

// The platform's textual name: "systemSmall", "systemMedium", "systemLarge".
std::string_view FamilyName(Family f);
// "small" / "medium" / "large" (also accepts the textual names above).
std::optional<Family> ParseFamily(std::string_view text);
// Short lower-case name: "small", "medium", "large".
std::string_view FamilyShortName(Family f);
// Outer size of a widget of this family.
Size FamilySize(Family f);
// Padding between the widget's edge and its content, on every side.
inline constexpr double kContentPadding = 16;

}  // namespace ow::widgetkit
