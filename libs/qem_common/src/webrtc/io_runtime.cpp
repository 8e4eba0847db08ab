/*
 * Runs one Asio context for the whole process on kIoThreads detached threads. The first
 * io_runtime() call builds it and later calls return the same pointer, which is null if that build
 * failed, so callers have to check it.
 */
#include "qem_common/webrtc/io_runtime.hpp"

#include <pthread.h>

#include <exception>
#include <mutex>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>

#include "qem_common/log.hpp"

namespace qem_common::webrtc {

namespace {

constexpr std::string_view kLogTarget = "qem_common::webrtc";

IoRuntime* build() {
  try {
    // Never destroyed: detached workers and late closes may use it until exit.
    auto* context = new boost::asio::io_context(kIoThreads);
    // Keeps the workers running while no work is queued; never released.
    static auto* guard = new boost::asio::executor_work_guard<boost::asio::io_context::executor_type>(
        context->get_executor());
    (void)guard;
    for (int i = 0; i < kIoThreads; ++i) {
      std::thread worker([context] {
        const std::string name = io_runtime_thread_name();
        pthread_setname_np(pthread_self(), name.c_str());
        // An exception from a handler leaves run(), so the loop logs it and enters run() again. A
        // normal return ends the thread.
        for (;;) {
          try {
            context->run();
            return;
          } catch (const std::exception& e) {
            ZLOG_ERROR(kLogTarget, "WebRTC I/O task failed: {}", e.what());
          }
        }
      });
      worker.detach();
    }
    return new IoRuntime(*context);
  } catch (const std::exception& e) {
    ZLOG_ERROR(kLogTarget, "failed to build the WebRTC I/O runtime: {}", e.what());
    return nullptr;
  }
}

}  // namespace

std::string io_runtime_thread_name() { return kIoThreadName; }

IoRuntime* io_runtime() {
  static std::once_flag once;
  static IoRuntime* runtime = nullptr;
  // build() reports failure as null instead of throwing, so call_once counts it as done and never
  // tries again.
  std::call_once(once, [] { runtime = build(); });
  return runtime;
}

}  // namespace qem_common::webrtc
