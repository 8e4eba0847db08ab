// Content hooks of the configuration records in IPC messages. Placeholders until
// the records work fills them: null reads as none, every record is refused, and
// records are written as null.

#include "libzandorix/ipc/data_config.hpp"

#include "qem_common/json/values.hpp"
#include "qem_common/json/writer.hpp"

namespace libzandorix::ipc {

namespace json = qem_common::json;

json::ReadResult<std::optional<Socks5Server>> parse_socks5_server(json::Reader& r) {
  auto null = json::parse_null_if_present(r);
  if (!null) return std::unexpected(std::move(null.error()));
  if (*null) return std::optional<Socks5Server>();
  return r.fail(json::custom_error("no reader for Socks5Server"));
}

json::ReadResult<Socks5Server> read_socks5_server_content(json::Value&&) {
  return std::unexpected(json::custom_error("no reader for Socks5Server"));
}

void write_socks5_server(json::Output& out, const std::optional<Socks5Server>&) {
  json::write_null(out);
}

json::ReadResult<std::optional<ConfigRecords>> parse_config_records(json::Reader& r) {
  auto null = json::parse_null_if_present(r);
  if (!null) return std::unexpected(std::move(null.error()));
  if (*null) return std::optional<ConfigRecords>();
  return r.fail(json::custom_error("no reader for the configuration records"));
}

json::ReadResult<std::optional<ConfigRecords>> read_config_records_content(json::Value&& v) {
  if (v.is_null()) return std::optional<ConfigRecords>();
  return std::unexpected(json::custom_error("no reader for the configuration records"));
}

void write_config_records_value(json::Output& out, const std::optional<ConfigRecords>&) {
  json::write_null(out);
}

}  // namespace libzandorix::ipc
