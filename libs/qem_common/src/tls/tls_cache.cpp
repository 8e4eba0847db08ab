/*
 * Remembers per host which TLS stack to use and whether an invalid certificate was accepted, so
 * that later connections can start from that knowledge. Readers and writers reduce a URL to the
 * same key with url_host and then look in two process-wide maps, each under its own shared mutex.
 * Plain URLs are answered from their scheme and never stored.
 */
#include "qem_common/tls/tls_cache.hpp"

#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "tls/option_source.hpp"

namespace qem_common::tls {

namespace {

template <class V>
struct LockedMap {
  std::shared_mutex mutex;
  std::unordered_map<std::string, V> map;
};

LockedMap<TlsType>& tls_kind_map() {
  static auto* m = new LockedMap<TlsType>;
  return *m;
}

LockedMap<bool>& accept_invalid_map() {
  static auto* m = new LockedMap<bool>;
  return *m;
}

}  // namespace

std::string_view tls_type_name(TlsType type) {
  switch (type) {
    case TlsType::Plain:
      return "Plain";
    case TlsType::PlatformTls:
      return "PlatformTls";
    case TlsType::BuiltinTls:
      return "BuiltinTls";
  }
  return "Unknown";
}

std::string url_host(std::string_view url) {
  std::string_view rest = url;
  if (auto pos = rest.find("://"); pos != std::string_view::npos) rest.remove_prefix(pos + 3);
  // User information can only stand in the authority: look for the at sign there
  // alone, so "wss://a.example/x@b.example" keeps the key of a.example.
  const auto authority_end = rest.find_first_of("/?#");
  const auto authority = rest.substr(0, authority_end);
  // The last at sign counts, since a password may hold one itself. The offset found in the
  // authority fits `rest` too, as both begin at the same character.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  return std::string(rest.substr(0, rest.find_first_of("/?")));
}

bool is_plain_url(std::string_view url) {
  return url.starts_with("ws://") || url.starts_with("http://");
}

std::optional<TlsType> get_cached_tls_type(std::string_view url) {
  if (is_plain_url(url)) return TlsType::Plain;
  const auto key = url_host(url);
  auto& m = tls_kind_map();
  std::shared_lock lock(m.mutex);
  if (auto it = m.map.find(key); it != m.map.end()) return it->second;
  return std::nullopt;
}

AcceptInvalid get_cached_tls_accept_invalid_cert(std::string_view url) {
  // The option is read before the cache, so a stored true has no effect while the option is not
  // "Y". With it on, nullopt means that nothing is known about the host yet, which differs from a
  // stored false.
  if (detail::connect_option("allow-insecure-tls-fallback") != "Y") return false;
  if (is_plain_url(url)) return false;
  const auto key = url_host(url);
  auto& m = accept_invalid_map();
  std::shared_lock lock(m.mutex);
  if (auto it = m.map.find(key); it != m.map.end()) return it->second;
  return std::nullopt;
}

void upsert_tls_cache(std::string_view url, TlsType type, bool accepted_invalid) {
  if (is_plain_url(url)) return;
  const auto key = url_host(url);
  {
    auto& m = tls_kind_map();
    std::unique_lock lock(m.mutex);
    // Overwrites an earlier entry, so the latest outcome for a host wins.
    m.map.insert_or_assign(key, type);
  }
  // Written after the kind map's lock is released: the two locks are never held
  // together.
  auto& m = accept_invalid_map();
  std::unique_lock lock(m.mutex);
  m.map.insert_or_assign(key, accepted_invalid);
}

void reset_tls_cache() {
  {
    auto& m = tls_kind_map();
    std::unique_lock lock(m.mutex);
    m.map.clear();
  }
  auto& m = accept_invalid_map();
  std::unique_lock lock(m.mutex);
  m.map.clear();
}

}  // namespace qem_common::tls
