/*
 * Maps a family to its two spellings and its outer size through plain switches, and reads text
 * back by comparing it with both spellings, so a new family has to be added in each function. A
 * value outside the enum counts as small.
 */
#include "widgetkit/family.h"

namespace ow::widgetkit {

std::string_view FamilyName(Family f) {
  switch (f) {
    case Family::kSmall:
      return "systemSmall";
    case Family::kMedium:
      return "systemMedium";
    case Family::kLarge:
      return "systemLarge";
  }
  return "systemSmall";
}

std::string_view FamilyShortName(Family f) {
  switch (f) {
    case Family::kSmall:
      return "small";
    case Family::kMedium:
      return "medium";
    case Family::kLarge:
      return "large";
  }
  return "small";
}

// Matching is exact: "systemMedium" and "medium" give kMedium, while "Medium" and empty text give
// nullopt.
std::optional<Family> ParseFamily(std::string_view text) {
  for (Family f : {Family::kSmall, Family::kMedium, Family::kLarge}) {
    if (text == FamilyName(f) || text == FamilyShortName(f)) return f;
  }
  return std::nullopt;
}

Size FamilySize(Family f) {
  switch (f) {
    case Family::kSmall:
      return {170, 170};
    case Family::kMedium:
      return {364, 170};
    case Family::kLarge:
      return {364, 382};
  }
  return {170, 170};
}

}  // namespace ow::widgetkit
