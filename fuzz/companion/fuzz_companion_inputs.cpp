// Outside input of the companion: helper output lines, release catalogues and
// links. None may crash, and decoded values must be consistent.
#include <QByteArray>
#include <QString>
#include <cstddef>
#include <cstdint>

#include "companion/catalogue.h"
#include "companion/helper_protocol.h"
#include "companion/router.h"

// Feeds the same bytes to three separate parsers: as helper output cut into lines, as a catalogue
// and as a link. Decoded lines only have to survive, while a catalogue or link that is accepted is
// also checked.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  ow::companion::LineBuffer buffer(4096);
  for (const QByteArray& line : buffer.Append(bytes)) {
    (void)ow::companion::DecodeHelperResponse(line);
  }
  ow::Result<ow::companion::Catalogue> catalogue = ow::companion::ParseCatalogue(bytes);
  if (catalogue.ok()) {
    auto pick = ow::companion::PickNewest(*catalogue);
    // Newer must be a strict order, so no version may count as newer than itself.
    if (pick && ow::companion::Newer(pick->first.version, pick->first.version)) __builtin_trap();
  }
  const std::optional<ow::companion::Action> action =
      ow::companion::Router::action(QString::fromUtf8(bytes));
  // Other kinds of action carry no length rule here.
  if (action && action->kind == ow::companion::Action::Kind::kTask &&
      (action->task.size() < 16 || action->task.size() > 128)) {
    __builtin_trap();
  }
  return 0;
}
