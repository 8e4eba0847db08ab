// The asynchronous client: one libcurl multi handle per request, driven through
// its socket interface by Asio on a strand of the awaiting coroutine's executor.
// libcurl tells us which sockets to watch and when to wake it; Asio waits for
// readiness without reading, so libcurl does all the I/O itself.

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <map>
#include <unistd.h>

#include "http/transfer.hpp"

namespace libzandorix::qems_http::http_client::stack {

namespace asio = boost::asio;

namespace {

using Strand = asio::strand<asio::any_io_executor>;

// Lives while any wait refers to it; everything runs on `strand`.
class MultiTransfer : public std::enable_shared_from_this<MultiTransfer> {
 public:
  // Both timers are built on the strand, so their handlers run there. `wake_` is used as a signal,
  // not a clock: with its expiry at the maximum, the wait in run() ends only through a cancel.
  explicit MultiTransfer(Strand strand)
      : strand_(strand), timer_(strand), wake_(strand) {
    wake_.expires_at(asio::steady_timer::time_point::max());
  }
  // Closes the connections libcurl still caches, which can call on_close with this object. That
  // works because the members, `sockets_` among them, are destroyed only after this body has run.
  ~MultiTransfer() {
    if (multi_) curl_multi_cleanup(multi_);
  }

  // Starts the transfer, then sleeps on `wake_` while the timer and socket handlers drive libcurl
  // through action(). `plan` must stay alive throughout, since the handle keeps a pointer to it
  // for the TLS callback.
  asio::awaitable<HttpResult<Response>> run(const ClientPlan& plan, Request request) {
    if (auto err = prepare_transfer(plan, request, false, transfer_))
      co_return std::unexpected(*err);
    multi_ = curl_multi_init();
    if (!multi_) co_return std::unexpected(HttpError(CURLE_FAILED_INIT, "could not create a transfer"));
    // The callbacks go in before the handle is added, because adding it makes libcurl ask for its
    // first timeout through on_timer.
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &MultiTransfer::on_socket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &MultiTransfer::on_timer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    curl_easy_setopt(transfer_.easy, CURLOPT_CLOSESOCKETFUNCTION, &MultiTransfer::on_close);
    curl_easy_setopt(transfer_.easy, CURLOPT_CLOSESOCKETDATA, this);
    if (curl_multi_add_handle(multi_, transfer_.easy) != CURLM_OK)
      co_return std::unexpected(HttpError(CURLE_FAILED_INIT, "could not start a transfer"));
    // From here on shutdown() has to detach the handle before it frees it.
    added_ = true;

    // Waits until libcurl reports the transfer done, or the awaiting side cancels.
    while (!done_) {
      boost::system::error_code ec;
      co_await wake_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      // A finished result wins over a cancellation that arrives at the same moment.
      if (done_) break;
      auto cs = co_await asio::this_coro::cancellation_state;
      if (cs.cancelled() != asio::cancellation_type::none) {
        shutdown();
        co_return std::unexpected(HttpError(CURLE_ABORTED_BY_CALLBACK, "request cancelled"));
      }
    }
    // The easy handle is gone after this, but finish_transfer needs only the response and the
    // error text, which live in `transfer_`.
    shutdown();
    co_return finish_transfer(transfer_, result_);
  }

  // Detaches the easy handle (libcurl closes its sockets through on_close) and
  // stops every wait; late completions find `closed_` and do nothing.
  void shutdown() {
    if (closed_) return;
    // Set before libcurl is called below, so that on_timer, if called during the removal, starts
    // no new wait.
    closed_ = true;
    timer_.cancel();
    if (added_) curl_multi_remove_handle(multi_, transfer_.easy);
    added_ = false;
    if (transfer_.easy) {
      curl_easy_cleanup(transfer_.easy);
      // Cleared so that the destructor of Transfer does not free the handle a second time.
      transfer_.easy = nullptr;
    }
    for (auto& [fd, sock] : sockets_) forget(*sock);
    sockets_.clear();
  }

 private:
  struct Socket {
    explicit Socket(Strand s) : descriptor(s) {}
    asio::posix::stream_descriptor descriptor;
    // The CURL_POLL_* bits libcurl last asked for: IN is 1, OUT is 2 and INOUT is 3, so testing
    // one bit also covers INOUT.
    int want = 0;
    // `reading` and `writing` mark a wait in flight, so each direction has at most one. `removed`
    // tells late handlers that the descriptor is no longer ours to touch.
    bool reading = false, writing = false, removed = false;
  };

  // Gives the descriptor back without closing it. Without the release, the destructor of
  // stream_descriptor would close a socket that libcurl still uses.
  static void forget(Socket& s) {
    s.removed = true;
    boost::system::error_code ignored;
    s.descriptor.cancel(ignored);
    if (s.descriptor.is_open()) (void)s.descriptor.release();  // libcurl owns the descriptor
  }

  static int on_socket(CURL*, curl_socket_t fd, int what, void* self_ptr, void*) {
    auto* self = static_cast<MultiTransfer*>(self_ptr);
    if (what == CURL_POLL_REMOVE) {
      if (auto it = self->sockets_.find(fd); it != self->sockets_.end()) {
        // A pending handler may still hold the Socket after the erase; the `removed` mark set here
        // makes it return early.
        forget(*it->second);
        self->sockets_.erase(it);
      }
      return 0;
    }
    auto& slot = self->sockets_[fd];
    if (!slot) {
      slot = std::make_shared<Socket>(self->strand_);
      boost::system::error_code ec;
      slot->descriptor.assign(fd, ec);
      // Reports to libcurl that this socket cannot be watched.
      if (ec) return -1;
    }
    // A wait already armed for a direction no longer wanted is left alone: it reports at most once
    // more, and then arm() does not renew it.
    slot->want = what;
    self->arm(slot);
    return 0;
  }

  // libcurl calls this in place of closing the socket itself. Asio has to let go first, or it
  // would keep a registration for a number the system may give to another file.
  static int on_close(void* self_ptr, curl_socket_t fd) {
    auto* self = static_cast<MultiTransfer*>(self_ptr);
    if (auto it = self->sockets_.find(fd); it != self->sockets_.end()) {
      forget(*it->second);
      self->sockets_.erase(it);
    }
    return ::close(fd);
  }

  static int on_timer(CURLM*, long timeout_ms, void* self_ptr) {
    auto* self = static_cast<MultiTransfer*>(self_ptr);
    self->timer_.cancel();
    // A negative timeout means that libcurl wants no timer at all.
    if (timeout_ms < 0 || self->closed_) return 0;
    self->timer_.expires_after(std::chrono::milliseconds(timeout_ms));
    // Even a timeout of 0 goes through the timer, because libcurl must not be re-entered from
    // inside its own callback. The weak pointer keeps a pending timer from extending the
    // transfer's life.
    self->timer_.async_wait([w = self->weak_from_this()](boost::system::error_code ec) {
      auto me = w.lock();
      if (!me || ec || me->closed_) return;
      me->action(CURL_SOCKET_TIMEOUT, 0);
    });
    return 0;
  }

  // Starts the waits that are wanted and not yet running. Each wait reports readiness once, so the
  // handlers call this again after every action. They hold both the transfer and the Socket, which
  // may leave the map meanwhile.
  void arm(const std::shared_ptr<Socket>& s) {
    if (closed_ || s->removed) return;
    if ((s->want & CURL_POLL_IN) && !s->reading) {
      s->reading = true;
      s->descriptor.async_wait(asio::posix::descriptor_base::wait_read,
                               [self = shared_from_this(), s](boost::system::error_code ec) {
                                 s->reading = false;
                                 if (ec || s->removed || self->closed_) return;
                                 self->action(s->descriptor.native_handle(), CURL_CSELECT_IN);
                                 // libcurl may have dropped the socket or changed `want` during
                                 // the action, so both are looked at afresh here.
                                 self->arm(s);
                               });
    }
    if ((s->want & CURL_POLL_OUT) && !s->writing) {
      s->writing = true;
      s->descriptor.async_wait(asio::posix::descriptor_base::wait_write,
                               [self = shared_from_this(), s](boost::system::error_code ec) {
                                 s->writing = false;
                                 if (ec || s->removed || self->closed_) return;
                                 self->action(s->descriptor.native_handle(), CURL_CSELECT_OUT);
                                 self->arm(s);
                               });
    }
  }

  // Tells libcurl about one ready socket, or about an expired timer, and then collects finished
  // transfers. Completion shows up only in the message queue, so it is read after every call.
  void action(curl_socket_t fd, int events) {
    int running = 0;
    curl_multi_socket_action(multi_, fd, events, &running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == transfer_.easy) {
        result_ = msg->data.result;
        done_ = true;
        // Ends the wait in run(), which then finds `done_` set.
        wake_.cancel();
      }
    }
  }

  Strand strand_;
  asio::steady_timer timer_;
  asio::steady_timer wake_;
  CURLM* multi_ = nullptr;
  Transfer transfer_;
  std::map<curl_socket_t, std::shared_ptr<Socket>> sockets_;
  bool added_ = false;
  bool done_ = false;
  bool closed_ = false;
  CURLcode result_ = CURLE_OK;
};

// Holds `plan` in the coroutine frame for as long as run() refers to it.
asio::awaitable<HttpResult<Response>> run_on_strand(std::shared_ptr<const ClientPlan> plan,
                                                    Request request, Strand strand) {
  auto transfer = std::make_shared<MultiTransfer>(strand);
  // Pending socket waits own the transfer, so dropping `transfer` alone would not end them. This
  // also stops them when run() leaves by an exception.
  struct Closer {
    std::shared_ptr<MultiTransfer> t;
    ~Closer() { t->shutdown(); }
  } closer{transfer};
  co_return co_await transfer->run(*plan, std::move(request));
}

}  // namespace

// The strand keeps libcurl's callbacks from overlapping even when the caller's executor runs on
// several threads. The plan and the request are taken by value because the coroutine outlives the
// call expression.
asio::awaitable<HttpResult<Response>> execute_async(std::shared_ptr<const ClientPlan> plan,
                                                    Request request) {
  auto ex = co_await asio::this_coro::executor;
  Strand strand = asio::make_strand(ex);
  co_return co_await asio::co_spawn(strand,
                                    run_on_strand(std::move(plan), std::move(request), strand),
                                    asio::use_awaitable);
}

}  // namespace libzandorix::qems_http::http_client::stack
