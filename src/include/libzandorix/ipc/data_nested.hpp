#pragma once

// The enums nested in Data (file-transfer requests, keyboard, mouse and display
// control, portable-service messages, privacy-mode states, whiteboard events).
// Their types and the readers and writers of their JSON form live with the
// records.

#include "libzandorix/ipc/records/fs.hpp"
#include "libzandorix/ipc/records/keyboard.hpp"
#include "libzandorix/ipc/records/mouse.hpp"
#include "libzandorix/ipc/records/portable_service.hpp"
#include "libzandorix/ipc/records/privacy_mode_state.hpp"
#include "libzandorix/ipc/records/whiteboard.hpp"
