/*
 * Asks the update service for the latest release and remembers its URL when that release is newer
 * than the running version. A check builds a JSON body from the system version and the device
 * fingerprint, posts it with a remembered or trial TLS type, and parses the URL out of the answer.
 * The version is read from the end of that URL. A newer one is announced to the "main" channel and
 * stored; otherwise the stored URL is cleared. The stored URL and the address override are
 * process-wide, each behind its own mutex.
 */
#include "libzandorix/common/version_check.hpp"

#include <fmt/format.h>

#include <mutex>

#include "libzandorix/common/http_post.hpp"
#include "libzandorix/flutter/push_global_event.hpp"
#include "libzandorix/qems_http/http_client.hpp"
#include "macsys/system_facts.hpp"
#include "qem_common/fingerprint/fingerprint.hpp"
#include "qem_common/json/reader.hpp"
#include "qem_common/json/writer.hpp"
#include "qem_common/tls/tls_cache.hpp"
#include "qem_common/version.hpp"
#include "zandorix/build_settings.hpp"

namespace libzandorix::common {

namespace {

namespace hc = qems_http::http_client;
using qem_common::tls::TlsType;

// The text may be touched only with the mutex held, so the accessors copy it out or move it in
// under the lock and hand out no reference.
struct GuardedText {
  std::mutex mutex;
  std::string text;
};

GuardedText& update_url_state() {
  static auto* s = new GuardedText;
  return *s;
}

// No value means the built-in address; an empty string still counts as an override.
struct UrlOverride {
  std::mutex mutex;
  std::optional<std::string> url;
};
UrlOverride& url_override() {
  static auto* o = new UrlOverride;
  return *o;
}

qem_common::Error decode_error(std::string_view body, const qem_common::json::ReadError& e) {
  return qem_common::Error(qem_common::ErrorKind::InvalidData,
                           "error decoding response body: " + e.describe(body));
}

// Cuts the text at the first NUL, so "14.5" followed by NUL padding becomes "14.5"; without a NUL,
// find returns npos and the whole text is kept. A failed read or invalid UTF-8 gives "", and the
// check goes on with an empty version.
std::string os_product_version() {
  auto raw = macsys::system_facts().os_product_version();
  if (!raw) return {};
  std::string text = raw->substr(0, raw->find('\0'));
  if (!qem_common::json::is_valid_utf8(text)) return {};
  return text;
}

}  // namespace

std::string software_update_url() {
  auto& s = update_url_state();
  std::lock_guard lock(s.mutex);
  return s.text;
}

// An empty URL means that no newer version is on offer.
void set_software_update_url(std::string url) {
  auto& s = update_url_state();
  std::lock_guard lock(s.mutex);
  s.text = std::move(url);
}

std::string version_check_url() {
  {
    auto& o = url_override();
    std::lock_guard lock(o.mutex);
    if (o.url) return *o.url;
  }
  return fmt::format("https://{}/version/latest", zandorix::build::kUpdateServiceHost);
}

std::string version_check_request(std::string_view os_version,
                                  const std::vector<std::uint8_t>& device_id) {
  namespace json = qem_common::json;
  json::Output out;
  auto request = json::ObjectWriter::open(out);
  json::write_string_field(request, "os", "macos");
  json::write_string_field(request, "os_version", os_version);
  json::write_string_field(request, "arch", "x86_64");
  json::write_byte_array(request.key("device_id"), device_id);
  json::write_string_field(request, "typ", "zandorix-client");
  request.close();
  return out.str();
}

// Accepts two shapes: an object with a "url" member, or an array whose first element is the URL.
// {"url":"a/1.2"} and ["a/1.2"] both give "a/1.2". An object without "url" and an empty array are
// not errors; they give an empty string.
qem_common::Result<std::string> parse_version_check_response(std::string_view body) {
  using qem_common::json::ErrorCode;
  if (!qem_common::json::is_valid_utf8(body))
    return qem_common::make_error(qem_common::ErrorKind::InvalidData,
                                  "error decoding response body: invalid UTF-8");
  qem_common::json::Reader r(body);
  std::string url;
  const int c = r.peek_ws();
  // Shared by both shapes. The value must be a string, so null or a number is reported as a type
  // error rather than read as "no URL".
  auto read_url = [&]() -> qem_common::json::ReadStatus {
    if (r.peek_ws() != '"') return std::unexpected(r.invalid_type_here("a string"));
    auto s = r.parse_str();
    if (!s) return std::unexpected(s.error());
    url = std::string(*s);
    return {};
  };
  if (c == '{') {
    if (auto s = r.enter(); !s) return std::unexpected(decode_error(body, s.error()));
    r.advance();
    bool first = true;
    bool seen = false;
    // An empty key marks the end of the object. Unknown members are skipped, so the service can
    // add fields, but a second "url" is refused instead of one silently winning.
    for (;;) {
      auto key = r.next_key(first);
      if (!key) return std::unexpected(decode_error(body, key.error()));
      if (!*key) break;
      if (**key == "url") {
        if (seen)
          return std::unexpected(
              decode_error(body, r.place(qem_common::json::custom_error("duplicate field `url`"))));
        seen = true;
        if (auto s = r.parse_colon(); !s) return std::unexpected(decode_error(body, s.error()));
        if (auto s = read_url(); !s) return std::unexpected(decode_error(body, s.error()));
      } else if (auto s = r.skip_member_value(); !s) {
        return std::unexpected(decode_error(body, s.error()));
      }
    }
    r.end_object();
  } else if (c == '[') {
    if (auto s = r.enter(); !s) return std::unexpected(decode_error(body, s.error()));
    r.advance();
    bool first = true;
    auto more = r.next_element(first);
    if (!more) return std::unexpected(decode_error(body, more.error()));
    if (*more) {
      if (auto s = read_url(); !s) return std::unexpected(decode_error(body, s.error()));
      if (auto s = r.end_tuple(); !s) return std::unexpected(decode_error(body, s.error()));
    } else {
      r.end_array();
    }
  } else {
    return std::unexpected(decode_error(body, r.invalid_type_here("struct VersionCheckResponse")));
  }
  // Only blanks may follow the value; any other text fails the whole answer.
  r.skip_ws();
  if (!r.at_end())
    return std::unexpected(decode_error(body, r.error(ErrorCode::TrailingCharacters)));
  return url;
}

std::string update_finish_event(std::string_view url) {
  namespace json = qem_common::json;
  json::Output out;
  auto event = json::ObjectWriter::open(out);
  json::write_string_field(event, "name", "check_software_update_finish");
  json::write_string_field(event, "url", url);
  event.close();
  return out.str();
}

// An early error return leaves the stored URL as it was, so a failed check does not withdraw an
// update found before.
boost::asio::awaitable<qem_common::Result<void>> check_software_update() {
  std::vector<std::string> names(qem_common::fingerprint::kFieldNames.begin(),
                                 qem_common::fingerprint::kFieldNames.end());
  const auto device_id = qem_common::fingerprint::cached_fingerprint(names);
  const std::string body = version_check_request(os_product_version(), device_id);
  const std::string url = version_check_url();

  const auto remembered = qem_common::tls::get_cached_tls_type(url);
  hc::Request request;
  request.method = "POST";
  request.url = url;
  request.headers.push_back(hc::Header{"Content-Type", "application/json"});
  request.body = body;

  // With no remembered type, the built-in TLS is tried first.
  TlsType used = remembered.value_or(TlsType::BuiltinTls);
  auto client = hc::create_http_client_async(used, false);
  // Sends a copy, because execute takes its request by move and the original may be needed for a
  // second attempt.
  hc::Request first_request = request;
  auto response = co_await client.execute(std::move(first_request));
  // The platform TLS is tried only if the request could not be sent and no type was remembered. A
  // remembered type gets one attempt, with no switch to the other.
  if (!response && response.error().is_send_failure() && !remembered) {
    used = TlsType::PlatformTls;
    auto second = hc::create_http_client_async(used, false);
    hc::Request second_request = request;
    response = co_await second.execute(std::move(second_request));
  }
  if (!response)
    co_return qem_common::make_error(response.error().is_timeout()
                                         ? qem_common::ErrorKind::TimedOut
                                         : qem_common::ErrorKind::Other,
                                     response.error().debug());
  // Reached once a response has arrived, whatever its body holds. Storing the type that worked
  // lets the next check start with it.
  qem_common::tls::upsert_tls_cache(url, used, false);

  auto latest = parse_version_check_response(response->body);
  if (!latest) co_return std::unexpected(latest.error());
  // Takes what follows the last slash: "a/b/1.4.2" gives "1.4.2", and a text without a slash is
  // used whole. The view points into latest, so it must not be used after the move below.
  const auto slash = latest->rfind('/');
  const std::string_view version =
      slash == std::string::npos ? std::string_view(*latest)
                                 : std::string_view(*latest).substr(slash + 1);
  if (qem_common::version_to_number(version) > qem_common::version_to_number(kCurrentVersion)) {
    // Builds the event before latest is moved away. The result of the push is ignored, so the URL
    // is stored even if nobody listens.
    flutter::push_global_event("main", update_finish_event(*latest));
    set_software_update_url(std::move(*latest));
  } else {
    // An equal or older version also clears a URL stored by an earlier check.
    set_software_update_url({});
  }
  co_return qem_common::Result<void>{};
}

namespace testing {
// Passing no value brings back the built-in address.
void set_version_check_url(std::optional<std::string> url) {
  auto& o = url_override();
  std::lock_guard lock(o.mutex);
  o.url = std::move(url);
}
}  // namespace testing

}  // namespace libzandorix::common
