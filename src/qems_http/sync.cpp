/*
 * Guards one process-wide boolean with a mutex for readers on different threads; its holder is
 * never destroyed, so reads stay valid through process exit.
 */
#include "libzandorix/qems_http/sync.hpp"

#include <mutex>

#include "qem_common/log.hpp"

namespace libzandorix::qems_http::sync {

namespace {

constexpr std::string_view kLogTarget = "libzandorix::qems_http::sync";

struct ServerFlag {
  std::mutex mutex;
  bool value = false;
};

ServerFlag& SERVER_FLAG() {
  static ServerFlag& f = *new ServerFlag;
  return f;
}

}  // namespace

bool server_flag() {
  auto& f = SERVER_FLAG();
  std::lock_guard lock(f.mutex);
  return f.value;
}

}  // namespace libzandorix::qems_http::sync
