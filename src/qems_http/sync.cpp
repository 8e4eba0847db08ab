#include "libzandorix/qems_http/sync.hpp"

#include <exception>
#include <mutex>

#include <boost/asio/co_spawn.hpp>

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

boost::asio::awaitable<void> register_switch_grant(std::string uuid) {
  // The grant is a one-time code: its length is enough to follow it in a log.
  ZLOG_DEBUG(kLogTarget, "switch-grant registration not built yet ({} characters)", uuid.size());
  co_return;
}

void spawn_register_switch_grant(const boost::asio::any_io_executor& executor, std::string uuid) {
  boost::asio::co_spawn(executor, register_switch_grant(std::move(uuid)),
                        [](std::exception_ptr e) {
                          if (!e) return;
                          try {
                            std::rethrow_exception(e);
                          } catch (const std::exception& ex) {
                            ZLOG_ERROR(kLogTarget, "switch-grant registration failed: {}",
                                       ex.what());
                          } catch (...) {
                            ZLOG_ERROR(kLogTarget, "switch-grant registration failed");
                          }
                        });
}

}  // namespace libzandorix::qems_http::sync
