/*
 * Converts configuration records between the form sent over the channel and the form the store
 * keeps: handle_sync_config calls to_ipc before it answers with the stored values and to_store
 * before it sets received ones. Fields are copied one by one, so a field added to both Config2
 * types crosses over only once both functions name it. The optional overloads keep an absent proxy
 * absent.
 */
#include "libzandorix/ipc/service_records.hpp"

namespace libzandorix::ipc {

qem_common::config::Socks5Server to_store(const Socks5Server& socks) {
  return qem_common::config::Socks5Server(socks.proxy, socks.username, socks.password);
}

Socks5Server to_ipc(const qem_common::config::Socks5Server& socks) {
  Socks5Server out;
  out.proxy = socks.proxy;
  out.username = socks.username;
  out.password = socks.password;
  return out;
}

std::optional<qem_common::config::Socks5Server> to_store(const std::optional<Socks5Server>& socks) {
  if (!socks) return std::nullopt;
  return to_store(*socks);
}

std::optional<Socks5Server> to_ipc(const std::optional<qem_common::config::Socks5Server>& socks) {
  if (!socks) return std::nullopt;
  return to_ipc(*socks);
}

qem_common::config::Config2 to_store(const Config2& record) {
  qem_common::config::Config2 out;
  out.rendezvous_server = record.rendezvous_server;
  out.nat_type = record.nat_type;
  out.serial = record.serial;
  out.unlock_pin = record.unlock_pin;
  out.trusted_devices = record.trusted_devices;
  out.socks = to_store(record.socks);
  // Rebuilt from a range of pairs, so the two option maps need not be the same container type.
  out.options = qem_common::config::OptionMap(record.options.begin(), record.options.end());
  return out;
}

Config2 to_ipc(const qem_common::config::Config2& record) {
  Config2 out;
  out.rendezvous_server = record.rendezvous_server;
  out.nat_type = record.nat_type;
  out.serial = record.serial;
  out.unlock_pin = record.unlock_pin;
  out.trusted_devices = record.trusted_devices;
  out.socks = to_ipc(record.socks);
  out.options = decltype(out.options)(record.options.begin(), record.options.end());
  return out;
}

}  // namespace libzandorix::ipc
