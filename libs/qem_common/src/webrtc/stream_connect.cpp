// The entry for callers: the setup runs as a task of its own on the WebRTC I/O
// runtime and hands its result over to the caller still waiting for it.

#include <exception>

#include <boost/asio/co_spawn.hpp>

#include "qem_common/webrtc/io_runtime.hpp"
#include "webrtc/stream_internal.hpp"

namespace qem_common::webrtc {

namespace asio = boost::asio;
using asio::awaitable;
using detail::Signal;
using detail::WaitResult;

namespace {

// Where the setup task leaves its result for the caller.
struct HandoffCell {
  std::mutex mutex;
  std::optional<Result<WebRTCStream>> result;
  bool taken = false;
  Signal done;
  ~HandoffCell() {
    if (result && *result && !taken) detail::drop_setup_handoff(std::move(**result));
  }
};

}  // namespace

awaitable<Result<WebRTCStream>> connect(std::string endpoint, std::uint64_t timeout_ms, bool relay_only) {
  IoRuntime* rt = io_runtime();
  if (!rt) co_return make_error("WebRTC I/O runtime unavailable");
  auto cell = std::make_shared<HandoffCell>();
  asio::co_spawn(
      rt->executor(),
      [cell, endpoint = std::move(endpoint), timeout_ms, relay_only]() -> awaitable<void> {
        auto r = co_await WebRTCStream::setup(endpoint, timeout_ms, relay_only);
        {
          std::lock_guard lock(cell->mutex);
          cell->result = std::move(r);
        }
        cell->done.notify();
      },
      [cell](std::exception_ptr e) {
        if (!e) return;
        std::string what = "unknown failure";
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& ex) {
          what = ex.what();
        } catch (...) {
        }
        {
          std::lock_guard lock(cell->mutex);
          if (!cell->result) cell->result = make_error("WebRTC setup task failed: " + what);
        }
        cell->done.notify();
      });

  for (;;) {
    const auto seen = cell->done.version();
    {
      std::lock_guard lock(cell->mutex);
      if (cell->result) break;
    }
    if (co_await cell->done.wait(seen, detail::no_deadline()) == WaitResult::Cancelled)
      co_return make_error("WebRTC setup wait cancelled");
  }
  std::lock_guard lock(cell->mutex);
  if (!*cell->result) co_return std::unexpected(cell->result->error());
  WebRTCStream stream = std::move(**cell->result);
  cell->taken = true;
  auto& sh = SetupAccess::shared(stream);
  const bool already = sh.handoff.handed_over.exchange(true);
  sh.handoff.pending_handoffs.fetch_sub(1);
  // A session another caller holds is never shared: its messages and its close
  // belong to that caller.
  if (already) co_return make_error("WebRTC session is already in use by another caller");
  SetupAccess::set_close_on_drop(stream);
  co_return stream;
}

}  // namespace qem_common::webrtc
