// The network side's own parser and writer: any text into
// pzwire::ParseStanza, and every stanza it gives written back by ToText.
// Checks that a parsed stanza is sendable, that its text is exactly as long
// as SerializedSizeBound says, and that parsing the text gives the same
// stanza again.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "wire/stanza.h"
#include "wire/xml_text.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::optional<pzwire::Stanza> stanza = pzwire::ParseStanza(text);
  if (!stanza.has_value()) return 0;
  PZFUZZ_CHECK(pzwire::IsSendable(*stanza), "a parsed stanza is unsendable");
  const std::string written = pzwire::ToText(*stanza);
  PZFUZZ_CHECK(pzwire::SerializedSizeBound(*stanza) == written.size(), written);
  std::optional<pzwire::Stanza> again = pzwire::ParseStanza(written);
  PZFUZZ_CHECK(again.has_value(), written);
  PZFUZZ_CHECK(*again == *stanza, written);
  return 0;
}
