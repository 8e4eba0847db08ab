#pragma once

// The one runtime on which all WebRTC work of the process runs: two worker threads
// named "webrtc-io" over one I/O context. Built on first use and never shut down;
// when building it failed it stays unavailable for the life of the process.

#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>

namespace qem_common::webrtc {

inline constexpr const char* kIoThreadName = "webrtc-io";
inline constexpr int kIoThreads = 2;

class IoRuntime {
 public:
  explicit IoRuntime(boost::asio::io_context& context) : context_(&context) {}
  boost::asio::io_context& context() const { return *context_; }
  boost::asio::any_io_executor executor() const { return context_->get_executor(); }

 private:
  boost::asio::io_context* context_;
};

// The runtime, or nullptr when it could not be built (logged once at error level).
IoRuntime* io_runtime();

// A fresh copy of the worker threads' name.
std::string io_runtime_thread_name();

}  // namespace qem_common::webrtc
