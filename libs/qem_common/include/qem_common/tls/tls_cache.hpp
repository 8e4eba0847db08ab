#pragma once

// Which TLS stack last worked for a host, and whether invalid certificates had to
// be accepted for it. Two process-wide maps, each behind its own reader-writer
// lock; no call holds both locks or holds one across a wait, so any thread may
// call any of these at any time.

#include <optional>
#include <string>
#include <string_view>

namespace qem_common::tls {

enum class TlsType {
  Plain,        // no TLS (ws://, http://)
  PlatformTls,  // the platform's stack with the system's trust settings
  BuiltinTls,   // the built-in stack; the choice when nothing is remembered
};

// "Plain", "PlatformTls", "BuiltinTls".
std::string_view tls_type_name(TlsType type);

// Accept-invalid state as the cache answers it: true (accept), false (never
// accept), nullopt (unknown: verify first, a connector may retry accepting).
using AcceptInvalid = std::optional<bool>;

// The host key of a URL: the text after the first "://" (all of it when there is
// none), then after the last "@" that stands before the first "/", "?" or "#"
// (user information belongs to the authority only, so an "@" in a path never
// moves the key to another host), cut at the first "/" or "?". The port stays,
// nothing is case-folded.
std::string url_host(std::string_view url);

// True for URLs that begin with "ws://" or "http://" (case-sensitive).
bool is_plain_url(std::string_view url);

// Plain URLs give Plain; otherwise the remembered kind, or nullopt.
std::optional<TlsType> get_cached_tls_type(std::string_view url);

// false unless the option "allow-insecure-tls-fallback" is exactly "Y"; false for
// plain URLs; otherwise the remembered flag, or nullopt when nothing is known.
AcceptInvalid get_cached_tls_accept_invalid_cert(std::string_view url);

// Records a working kind and flag for the URL's host (plain URLs are ignored).
// Both maps are written every time, one after the other.
void upsert_tls_cache(std::string_view url, TlsType type, bool accepted_invalid);

// Empties both maps; called when the options change.
void reset_tls_cache();

}  // namespace qem_common::tls
