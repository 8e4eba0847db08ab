#pragma once

// The configuration records as they travel inside IPC messages (the content of
// Data::SyncConfig, Data::Socks and Data::SocksWs), and the reader and writer
// hooks of their JSON form.
//
// The record types here are stand-ins with the configuration store's field lists;
// the records work replaces the three aliases below with the store's own types
// (qem_common::config::Config, Config2, Socks5Server) and fills the hooks in
// src/ipc/data_config.cpp. Until then the hooks refuse every record and write null.

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qem_common/json/output.hpp"
#include "qem_common/json/reader.hpp"
#include "qem_common/json/value.hpp"

namespace libzandorix::ipc {

namespace standin {
struct Socks5Server {
  std::string proxy;
  std::string username;
  std::string password;
  bool operator==(const Socks5Server&) const = default;
};
struct Config {
  std::string id;
  std::string enc_id;
  std::string password;
  std::string salt;
  std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>> key_pair;
  bool key_confirmed = false;
  std::map<std::string, bool> keys_confirmed;
  bool operator==(const Config&) const = default;
};
struct Config2 {
  std::string rendezvous_server;
  std::int32_t nat_type = 0;
  std::int32_t serial = 0;
  std::string unlock_pin;
  std::string trusted_devices;
  std::optional<Socks5Server> socks;
  std::map<std::string, std::string> options;
  bool operator==(const Config2&) const = default;
};
}  // namespace standin

using Socks5Server = standin::Socks5Server;
using Config = standin::Config;
using Config2 = standin::Config2;
using ConfigRecords = std::pair<Config, Config2>;

// Hooks. Direct readers stand before the value; buffered readers consume a tree;
// writers append the value.
//
// null gives none, else the proxy record.
qem_common::json::ReadResult<std::optional<Socks5Server>> parse_socks5_server(
    qem_common::json::Reader& r);
// The record (its callers turn null into none first).
qem_common::json::ReadResult<Socks5Server> read_socks5_server_content(qem_common::json::Value&& v);
// null, or the object with proxy, username and password.
void write_socks5_server(qem_common::json::Output& out, const std::optional<Socks5Server>& v);

// The content of Data::SyncConfig: null or [Config, Config2].
qem_common::json::ReadResult<std::optional<ConfigRecords>> parse_config_records(
    qem_common::json::Reader& r);
qem_common::json::ReadResult<std::optional<ConfigRecords>> read_config_records_content(
    qem_common::json::Value&& v);
void write_config_records_value(qem_common::json::Output& out,
                                const std::optional<ConfigRecords>& v);

}  // namespace libzandorix::ipc
