#pragma once

// The IPC message handler: one decoded message and the connection it came on. It
// acts on the message and, where the message asks for something, replies on that
// connection with one awaited send; a failed reply is logged at debug level and the
// message's remaining steps still run. Variants it does not serve are dropped
// without a reply or a log line.
//
// Runs on the connection's executor (the IPC server's single thread) and keeps no
// state of its own between messages. It suspends only while a reply is sent and,
// for Data::Close, while it sleeps. When the handling is abandoned (the task is
// destroyed while a reply is pending), the closing steps of Data::Options and
// Data::SyncConfig still run.

#include <functional>

#include <boost/asio/awaitable.hpp>

#include "libzandorix/ipc/data.hpp"

namespace libzandorix::ipc {

class Connection;

boost::asio::awaitable<void> handle(Data data, Connection& conn);

namespace test_hooks {
// How Data::Close waits and ends the process. Empty members keep the real ones
// (a timer on the handler's executor; exit with the given status).
struct ProcessControl {
  std::function<boost::asio::awaitable<void>(float seconds)> sleep;
  std::function<void(int status)> exit;
};
void set_process_control(ProcessControl control);
}  // namespace test_hooks

}  // namespace libzandorix::ipc
