#pragma once

// The configuration records as they travel inside IPC messages (the content of
// Data::SyncConfig, Data::Socks and Data::SocksWs): the configuration store's own
// Config, Config2 and Socks5Server, with the readers and writers of their JSON
// form, which live with the records.

#include "libzandorix/ipc/records/config_records.hpp"
