#pragma once

// The configuration records as they travel in IPC messages: the content of
// Data::SyncConfig (null, or the array of a Config object and a Config2 object),
// the proxy record Socks5Server (inside Config2, and the content of Data::Socks
// and the first element of Data::SocksWs), the key pair and the option map.
//
// The records travel as the sender holds them in memory: the unlock PIN, the
// proxy password and the secret key in the clear. Callers write them into an
// output buffer marked sensitive and wipe what they read when they drop it.
//
// Writing is exact and compact; reading is strict about the shape of the content
// and of each record, and lenient about single fields (see lenient_record.hpp).

#include <optional>
#include <utility>

#include "libzandorix/ipc/records/lenient_record.hpp"
#include "qem_common/config/config.hpp"
#include "qem_common/json/output.hpp"
#include "qem_common/json/reader.hpp"
#include "qem_common/json/value.hpp"
#include "qem_common/json/writer.hpp"

namespace libzandorix::ipc {

using Socks5Server = qem_common::config::Socks5Server;
using Config = qem_common::config::Config;
using Config2 = qem_common::config::Config2;
// The content of Data::SyncConfig.
struct ConfigRecords {
  Config first;
  Config2 second;
  bool operator==(const ConfigRecords& other) const;
};

// --- Data::SyncConfig -----------------------------------------------------------------

// null gives none; otherwise an array of exactly two records, Config then Config2.
qem_common::json::ReadResult<std::optional<ConfigRecords>> parse_config_records(
    qem_common::json::Reader& r);
qem_common::json::ReadResult<std::optional<ConfigRecords>> read_config_records_content(
    qem_common::json::Value&& v);
// null, or [Config, Config2].
void write_config_records_value(qem_common::json::Output& out,
                                const std::optional<ConfigRecords>& v);
// The content member: ",", "c", ":" and the value above; written for none too.
void write_config_records(qem_common::json::ObjectWriter& message,
                          const std::optional<ConfigRecords>& v);

// The records one by one.
qem_common::json::ReadResult<Config> parse_config(qem_common::json::Reader& r);
qem_common::json::ReadResult<Config> read_config(qem_common::json::Value&& v);
void write_config(qem_common::json::Output& out, const Config& v);
qem_common::json::ReadResult<Config2> parse_config2(qem_common::json::Reader& r);
qem_common::json::ReadResult<Config2> read_config2(qem_common::json::Value&& v);
void write_config2(qem_common::json::Output& out, const Config2& v);

// --- Socks5Server ----------------------------------------------------------------------

// null gives none, else the record (object or array form; its fields lenient).
qem_common::json::ReadResult<std::optional<Socks5Server>> parse_socks5_server(
    qem_common::json::Reader& r);
// The record; callers turn null into none first.
qem_common::json::ReadResult<Socks5Server> read_socks5_server_content(qem_common::json::Value&& v);
// null, or the object with proxy, username and password, all three always present.
void write_socks5_server(qem_common::json::Output& out, const std::optional<Socks5Server>& v);

// --- shared writers ---------------------------------------------------------------------

// [[secret bytes],[public bytes]]; also the content of Data::ConfirmedKey.
void write_key_pair(qem_common::json::Output& out,
                    const std::pair<qem_common::json::Bytes, qem_common::json::Bytes>& v);
// An object with one string member per entry, in the map's order; {} when empty.
void write_string_map(qem_common::json::Output& out, const qem_common::config::OptionMap& v);

}  // namespace libzandorix::ipc
