#pragma once

// Conversions between the configuration records as IPC messages carry them and
// the configuration store's records. The store has Config2 and Socks5Server; the
// identity record Config is not in the store yet, so the sync leaves it as it is
// (see handle_sync_config).

#include <optional>

#include "libzandorix/ipc/data_config.hpp"
#include "qem_common/config/config.hpp"

namespace libzandorix::ipc {

qem_common::config::Socks5Server to_store(const Socks5Server& socks);
Socks5Server to_ipc(const qem_common::config::Socks5Server& socks);
std::optional<qem_common::config::Socks5Server> to_store(const std::optional<Socks5Server>& socks);
std::optional<Socks5Server> to_ipc(const std::optional<qem_common::config::Socks5Server>& socks);

qem_common::config::Config2 to_store(const Config2& record);
Config2 to_ipc(const qem_common::config::Config2& record);

}  // namespace libzandorix::ipc
