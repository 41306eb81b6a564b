// TextKey: a key of the companion's text catalogue (texts.h), checked when
// the code is compiled. Qt-free, so that text_key_compile_test can compile a
// wrong key on its own.
#pragma once

#include <cstddef>
#include <iterator>
#include <optional>
#include <string_view>

#include "companion/texts.h"

namespace ow::companion {

// Named in a constant expression when a key is not in kTexts: its call is what
// the compiler reports. Never defined.
void TextKeyNotInCatalogue();

// A key of the text catalogue. Made from a literal, the key is looked up when
// the code is compiled and an unknown one does not compile; a key put
// together at run time goes through Find.
class TextKey {
 public:
  consteval TextKey(const char* key) : index_(IndexOf(key)) {}  // NOLINT: implicit on purpose

  // The catalogue's key named `key`, nullopt when it has none.
  static constexpr std::optional<TextKey> Find(std::string_view key) {
    for (size_t i = 0; i < std::size(kTexts); ++i) {
      if (key == kTexts[i].key) return TextKey(i);
    }
    return std::nullopt;
  }

  const Text& text() const { return kTexts[index_]; }
  const char* name() const { return kTexts[index_].key; }
  bool operator==(const TextKey&) const = default;

 private:
  constexpr explicit TextKey(size_t index) : index_(index) {}
  static consteval size_t IndexOf(std::string_view key) {
    for (size_t i = 0; i < std::size(kTexts); ++i) {
      if (key == kTexts[i].key) return i;
    }
    TextKeyNotInCatalogue();
    return 0;
  }

  size_t index_;
};

}  // namespace ow::companion
