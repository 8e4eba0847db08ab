// KEY_PAIR: the process-wide cache of the device's Ed25519 key pair, filled from the
// main config file or by generating a pair that a detached thread then stores into
// CONFIG.

#include "qem_common/config/key_pair.hpp"

#include <pthread.h>
#include <sodium.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "qem_common/config/config.hpp"
#include "qem_common/log.hpp"
#include "qem_common/password_security/password_security.hpp"

namespace qem_common::config {
namespace {

constexpr std::string_view kLogTarget = "qem_common::config";
constexpr std::size_t kStoreThreadStackBytes = 2 * 1024 * 1024;

struct KeyPairCache {
  std::mutex mutex;
  std::optional<KeyPair> pair;
};

KeyPairCache& KEY_PAIR() {
  static auto* cache = new KeyPairCache;
  return *cache;
}

// Store threads that have not finished yet, so tests can wait for them.
struct PendingStores {
  std::mutex mutex;
  std::condition_variable done;
  int count = 0;
};

PendingStores& pending_stores() {
  static auto* p = new PendingStores;
  return *p;
}

void store_new_pair(KeyPair pair) {
  {
    auto& g = CONFIG();
    std::unique_lock lock(g.mutex);
    g.value.key_pair = std::move(pair);
    Config::store(g.value);
  }
  auto& p = pending_stores();
  std::lock_guard lock(p.mutex);
  --p.count;
  p.done.notify_all();
}

void* store_thread_main(void* arg) {
  std::unique_ptr<KeyPair> pair(static_cast<KeyPair*>(arg));
  store_new_pair(std::move(*pair));
  return nullptr;
}

// A detached thread with a 2 MiB stack; a thread that cannot be started ends the
// process, as the pair would otherwise never reach the file.
void spawn_store_thread(KeyPair pair) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kStoreThreadStackBytes);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  auto* arg = new KeyPair(std::move(pair));
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, store_thread_main, arg);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr, "failed to spawn thread: %s\n", std::strerror(rc));
    std::abort();
  }
}

// Sealing falls back to the device public key; the key-pair code is what provides
// it, so it registers itself with the sealing code when it is linked in.
const bool kPublicKeySourceInstalled = [] {
  key_pair::install_public_key_source();
  return true;
}();

}  // namespace

KeyPair Config::get_key_pair() {
  auto& cache = KEY_PAIR();
  std::lock_guard lock(cache.mutex);
  if (cache.pair) return *cache.pair;

  Config record = Config::load();  // the file, not CONFIG
  if (!record.key_pair.secret_key.empty()) {
    cache.pair = record.key_pair;
    return record.key_pair;
  }

  ZLOG_INFO(kLogTarget, "Generated new keypair for id: {}", record.id);
  if (sodium_init() < 0) {
    // Without libsodium no pair can be made; nothing is cached, the next call retries.
    ZLOG_ERROR(kLogTarget, "Failed to initialise libsodium; no key pair");
    return {};
  }
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_keypair(pk, sk);
  KeyPair pair(Secret(std::string_view(reinterpret_cast<char*>(sk), sizeof sk)),
               std::string(reinterpret_cast<char*>(pk), sizeof pk));
  sodium_memzero(sk, sizeof sk);

  {
    auto& p = pending_stores();
    std::lock_guard pending(p.mutex);
    ++p.count;
  }
  // CONFIG is never taken while KEY_PAIR is held: the thread waits for it on its own.
  spawn_store_thread(pair);
  cache.pair = pair;
  return pair;
}

namespace key_pair {

void install_public_key_source() {
  password_security::set_device_public_key_source({
      .for_open = [] { return public_key_for_open(); },
      .for_uid = [] { return Config::get_key_pair().public_key; },
  });
}

void invalidate_if_differs(const KeyPair& pair) {
  auto& cache = KEY_PAIR();
  std::lock_guard lock(cache.mutex);
  if (cache.pair && *cache.pair != pair) {
    cache.pair.reset();
    ZLOG_INFO(kLogTarget, "key pair cache invalidated");
  }
}

std::optional<std::string> public_key_for_open() {
  auto& cache = KEY_PAIR();
  std::lock_guard lock(cache.mutex);
  if (!cache.pair) {
    Config record = Config::load();
    if (record.key_pair.secret_key.empty()) return std::nullopt;
    cache.pair = std::move(record.key_pair);
  }
  return cache.pair->public_key;
}

}  // namespace key_pair

namespace detail {
void reset_key_pair_cache() {
  auto& cache = KEY_PAIR();
  std::lock_guard lock(cache.mutex);
  cache.pair.reset();
}
}  // namespace detail

namespace test_hooks {
void wait_for_key_pair_stores() {
  auto& p = pending_stores();
  std::unique_lock lock(p.mutex);
  p.done.wait(lock, [&] { return p.count == 0; });
}

std::optional<KeyPair> cached_key_pair() {
  auto& cache = KEY_PAIR();
  std::lock_guard lock(cache.mutex);
  return cache.pair;
}
}  // namespace test_hooks

}  // namespace qem_common::config
