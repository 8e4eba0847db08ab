#include "libzandorix/server/uuid.hpp"

#include <uuid/uuid.h>

namespace libzandorix::server {

Uuid new_v4_uuid() {
  uuid_t raw;
  uuid_generate_random(raw);
  Uuid out;
  std::copy(std::begin(raw), std::end(raw), out.begin());
  return out;
}

std::string uuid_to_string(const Uuid& uuid) {
  uuid_t raw;
  std::copy(uuid.begin(), uuid.end(), std::begin(raw));
  char text[37];
  uuid_unparse_lower(raw, text);
  return std::string(text, 36);
}

qem_common::Result<Uuid> parse_uuid(std::string_view text) {
  // uuid_parse wants a NUL-terminated text of exactly 36 characters; anything
  // longer must not be cut down to a valid prefix.
  if (text.size() != 36) {
    return qem_common::make_error(qem_common::ErrorKind::InvalidInput,
                                  "invalid UUID length: " + std::to_string(text.size()));
  }
  char buffer[37];
  std::copy(text.begin(), text.end(), buffer);
  buffer[36] = '\0';
  uuid_t raw;
  if (uuid_parse(buffer, raw) != 0) {
    return qem_common::make_error(qem_common::ErrorKind::InvalidInput, "invalid UUID text");
  }
  Uuid out;
  std::copy(std::begin(raw), std::end(raw), out.begin());
  return out;
}

}  // namespace libzandorix::server
