// Record files: a TOML document that parses, written in the pretty form and parsed
// again, is the same document; each configuration record read from it, written
// and read again, gives the same document.
#include "fuzz_check.hpp"
#include "qem_common/config/config.hpp"
#include "qem_common/config/toml_form.hpp"

namespace config = qem_common::config;

namespace {

template <class R>
void round_trip(const config::TomlTable& document) {
  std::optional<R> record = R::from_toml(document);
  if (!record) return;
  const config::TomlTable written = record->to_toml();
  auto text = config::write_pretty_toml(written);
  FUZZ_CHECK(text.has_value(), "a record does not write");
  auto reread = config::parse_toml(*text);
  FUZZ_CHECK(reread.has_value(), "a written record does not parse");
  std::optional<R> again = R::from_toml(*reread);
  FUZZ_CHECK(again.has_value(), "a written record does not read");
  FUZZ_CHECK(again->to_toml() == written, "read, write, read changed the record");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto document = config::parse_toml(fuzz::as_text(data, size));
  if (!document) return 0;
  if (auto text = config::write_pretty_toml(*document)) {
    auto again = config::parse_toml(*text);
    FUZZ_CHECK(again.has_value(), "pretty form does not parse");
    FUZZ_CHECK(*again == *document, "pretty form parses to another document");
  }
  round_trip<config::Config>(*document);
  round_trip<config::Config2>(*document);
  round_trip<config::ConfigLocal>(*document);
  return 0;
}
