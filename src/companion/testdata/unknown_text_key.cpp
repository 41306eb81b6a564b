// Compiled by companion_text_key_compile_test, which expects exactly one
// error: a key the text catalogue does not hold does not compile.
#include "companion/text_key.h"

constexpr ow::companion::TextKey kKnown = "menu.quit";
constexpr ow::companion::TextKey kUnknown = "menu.nope";
