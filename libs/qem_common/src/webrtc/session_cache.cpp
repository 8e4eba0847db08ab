// The process-wide cache of sessions, and what becomes of a setup result that
// no caller took.

#include <map>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "qem_common/log.hpp"
#include "qem_common/webrtc/io_runtime.hpp"
#include "webrtc/stream_internal.hpp"

namespace qem_common::webrtc {

namespace asio = boost::asio;
using asio::awaitable;
using detail::kLogTarget;

namespace {

// The mutex guards the map, and it also orders the raising of pending_handoffs by a cache hit
// against the check in close_abandoned_peer().
struct SessionCache {
  std::mutex mutex;
  std::map<std::string, WebRTCStream> sessions;
};

SessionCache& session_cache() {
  static auto* cache = new SessionCache;
  return *cache;
}

awaitable<void> close_abandoned_peer(WebRTCStream stream) {
  auto& sh = SetupAccess::shared(stream);
  {
    auto& cache = session_cache();
    std::lock_guard lock(cache.mutex);
    // Another setup may have picked the session up since this task was spawned, so the counters
    // are read again under the cache lock. Setting closing before the lock goes makes usable()
    // refuse the entry from then on.
    if (sh.handoff.pending_handoffs.load() != 0 || sh.handoff.handed_over.load()) co_return;
    sh.handoff.closing.store(true);
  }
  // Awaited after the lock is released: a mutex held across a suspension would block the cache and
  // might be unlocked on another thread.
  auto r = co_await sh.peer_connection->close();
  if (!r) ZLOG_DEBUG(kLogTarget, "WebRTC close of an abandoned peer failed: {}", r.error().message);
}

}  // namespace

std::size_t session_cache_size() {
  auto& cache = session_cache();
  std::lock_guard lock(cache.mutex);
  return cache.sessions.size();
}

namespace detail {

// The role is part of the key, so "answer:AB" and "offer:AB" are separate entries for one
// fingerprint.
std::string session_key(bool answering, std::string_view fingerprint) {
  return std::string(answering ? "answer" : "offer") + ":" + std::string(fingerprint);
}

std::optional<WebRTCStream> take_cached_answer(std::string_view fingerprint, bool relay_only,
                                               std::string_view remote_offer_sdp) {
  auto& cache = session_cache();
  std::lock_guard lock(cache.mutex);
  auto it = cache.sessions.find(session_key(true, fingerprint));
  if (it == cache.sessions.end()) return std::nullopt;
  // An entry that cannot serve stays in the map; publish_session() replaces it when a new session
  // arrives under the same key.
  if (!SetupAccess::usable(it->second, relay_only, remote_offer_sdp)) {
    ZLOG_DEBUG(kLogTarget, "Ignoring cached webrtc peer (relay_only {}, wanted {})", it->second.relay_only(),
               relay_only);
    return std::nullopt;
  }
  WebRTCStream s = it->second.clone();
  // Counted before the lock goes, so a pending close sees it. connect() or drop_setup_handoff()
  // takes the count back.
  SetupAccess::shared(s).handoff.pending_handoffs.fetch_add(1);
  ZLOG_DEBUG(kLogTarget, "Start webrtc with cached peer");
  return s;
}

WebRTCStream publish_session(WebRTCStream stream, bool answering, std::string_view remote_offer_sdp) {
  const std::string key = session_key(answering, stream.dtls_fingerprint());
  std::optional<WebRTCStream> winner;
  std::vector<WebRTCStream> replaced;  // dropped after the lock
  {
    auto& cache = session_cache();
    std::lock_guard lock(cache.mutex);
    auto it = cache.sessions.find(key);
    // An offering session passes an empty offer, which usable() refuses, so it replaces whatever
    // its key holds.
    if (it != cache.sessions.end() &&
        SetupAccess::usable(it->second, stream.relay_only(), answering ? remote_offer_sdp : std::string_view())) {
      winner = it->second.clone();
      SetupAccess::shared(*winner).handoff.pending_handoffs.fetch_add(1);
    } else {
      if (it != cache.sessions.end()) {
        replaced.push_back(std::move(it->second));
        cache.sessions.erase(it);
      }
      cache.sessions.emplace(key, stream.clone());
      SetupAccess::shared(stream).handoff.pending_handoffs.fetch_add(1);
    }
  }
  if (!winner) return stream;
  // When two setups answer the same offer, the later one lands here: its own connection is closed
  // and its caller gets the cached session.
  spawn_close(stream.peer_connection());
  return std::move(*winner);
}

void remove_sessions_of(const std::shared_ptr<PeerConnection>& pc) {
  std::vector<WebRTCStream> removed;  // dropped after the lock: they may hold the last references
  auto& cache = session_cache();
  std::lock_guard lock(cache.mutex);
  // Keys are collected first because erasing inside the range loop would invalidate its iterator.
  std::vector<std::string> keys;
  for (auto& [key, s] : cache.sessions)
    if (s.peer_connection() == pc) keys.push_back(key);
  for (const auto& key : keys) {
    removed.push_back(std::move(cache.sessions.at(key)));
    cache.sessions.erase(key);
  }
  for (const auto& key : keys) ZLOG_DEBUG(kLogTarget, "WebRTC session removed key: {}", key);
}

void drop_setup_handoff(WebRTCStream stream) {
  auto& sh = SetupAccess::shared(stream);
  const auto before = sh.handoff.pending_handoffs.fetch_sub(1);
  // fetch_sub returns the old value, so 1 means this was the last pending hand-off. With two
  // pending, the first drop sees 2 and leaves the session alone. A session already handed over
  // belongs to its caller and is not closed here.
  if (before == 1 && !sh.handoff.handed_over.load()) {
    if (IoRuntime* rt = io_runtime()) asio::co_spawn(rt->executor(), close_abandoned_peer(stream.clone()), asio::detached);
  }
}

}  // namespace detail

}  // namespace qem_common::webrtc
