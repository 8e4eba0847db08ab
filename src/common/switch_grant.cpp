// Switch-grant registration: the device signs, with its own Ed25519 key, that it
// issued a grant whose code the API server only ever sees as a derived verifier.

#include "libzandorix/qems_http/switch_grant.hpp"

#include <sodium.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <fmt/format.h>

#include "libzandorix/common/api_server.hpp"
#include "libzandorix/qems_http/sync.hpp"
#include "libzandorix/ui_interface/ui_options.hpp"
#include "qem_common/config/config.hpp"
#include "qem_common/json/output.hpp"
#include "qem_common/json/reader.hpp"
#include "qem_common/json/writer.hpp"
#include "qem_common/log.hpp"
#include "qem_common/secret.hpp"

namespace libzandorix::qems_http::sync {

namespace {

constexpr std::string_view kLogTarget = "libzandorix::qems_http::sync";
constexpr std::string_view kGrantPath = "/api/switch-grant";
// Goes in front of the hashed input of the verifier. It differs from kSignedDomain, so the bytes
// hashed for a verifier and the bytes signed for a request do not start with the same label and
// separator.
constexpr std::string_view kVerifierDomain = "switch-grant-verifier";
constexpr std::string_view kSignedDomain = "switch-grant";
constexpr std::size_t kSecretKeyBytes = crypto_sign_SECRETKEYBYTES;  // 64: seed + public key
// The first attempt uses the device clock; the second, if there is one, uses the time the server
// sent back.
constexpr int kMaxAttempts = 2;

// sodium_base64_ENCODED_LEN counts a terminating NUL, and sodium_bin2base64 writes it, so the
// buffer must have room for it before it is cut off. A 32-byte digest takes a 45-byte buffer and
// returns 44 characters; a 64-byte signature returns 88.
std::string base64(const unsigned char* data, std::size_t size) {
  std::string out(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), data, size, sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminator
  return out;
}

// Encodes the 32 raw digest bytes, not their hexadecimal form, so the result has 44 characters for
// any input, including an empty one.
std::string sha256_base64(std::string_view bytes) {
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(bytes.data()),
                     bytes.size());
  return base64(digest.data(), digest.size());
}

// Whole seconds as decimal text, the fraction dropped: 1700000000999 ms gives "1700000000". A
// clock set before 1970 gives "0", so the text never carries a minus sign.
std::string unix_seconds_now() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return ms < 0 ? std::string("0") : std::to_string(ms / 1000);
}

// "switch-grant" 0 id 0 verifier 0 timestamp, no terminator.
std::string signed_message(std::string_view id, std::string_view verifier,
                           std::string_view timestamp) {
  // The NUL separators keep the field boundaries inside the signed bytes: id "ab" with verifier
  // "c" signs differently from id "a" with verifier "bc". The 3 in the reservation counts those
  // separators.
  std::string m;
  m.reserve(kSignedDomain.size() + id.size() + verifier.size() + timestamp.size() + 3);
  m.append(kSignedDomain);
  m.push_back('\0');
  m.append(id);
  m.push_back('\0');
  m.append(verifier);
  m.push_back('\0');
  m.append(timestamp);
  return m;
}

// libsodium reads 64 bytes from the key pointer and is given no length, so the caller must have
// checked the key's size first, as register_switch_grant_at does.
std::string sign_base64(std::string_view message, const qem_common::Secret& secret_key) {
  std::array<unsigned char, crypto_sign_BYTES> sig{};
  crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size(), reinterpret_cast<const unsigned char*>(secret_key.data()));
  return base64(sig.data(), sig.size());
}

// The id, verifier and timestamp must be the very strings given to signed_message, or the
// signature will not match the body. The timestamp therefore travels as a JSON string, not as a
// number.
std::string request_body(std::string_view id, std::string_view signature,
                         std::string_view verifier, std::string_view timestamp) {
  qem_common::json::Output out;
  auto obj = qem_common::json::ObjectWriter::open(out);
  qem_common::json::write_string_field(obj, "id", id);
  qem_common::json::write_string_field(obj, "signature", signature);
  qem_common::json::write_string_field(obj, "switch_code_verifier", verifier);
  qem_common::json::write_string_field(obj, "timestamp", timestamp);
  obj.close();
  return out.str();
}

}  // namespace

// Hashes twice: the code is hashed and encoded first, then the domain, a NUL and that 44-character
// text are hashed again. The same code gives the same verifier every time, which lets it stand for
// the code in the request.
std::string switch_code_verifier(std::string_view code) {
  std::string input(kVerifierDomain);
  input.push_back('\0');
  input += sha256_base64(code);
  return sha256_base64(input);
}

namespace detail {

// A string result means the text was not one valid JSON document and says why. Valid JSON of the
// wrong shape is not a parse error: it comes back as NoAccepted.
std::variant<SwitchGrantReply, std::string> read_switch_grant_reply(std::string_view text) {
  namespace json = qem_common::json;
  if (!json::is_valid_utf8(text)) return std::string("invalid UTF-8");
  json::Reader r(text);
  auto value = r.parse_value();
  if (!value) return value.error().describe(text);
  // Here -1 means that the input has ended. Anything but blanks after the first value makes the
  // whole reply invalid, even if that value was a good object.
  if (r.peek_ws() != -1) return r.error(json::ErrorCode::TrailingCharacters).describe(text);
  using Reply = SwitchGrantReply;
  if (!value->is_object()) return Reply{Reply::Kind::NoAccepted};
  const json::Value* accepted = nullptr;
  const json::Value* server_time = nullptr;
  // The scan runs to the end without stopping at a match, so a later member of the same name
  // replaces an earlier one. Other names are ignored.
  for (const auto& m : value->as_object()) {
    if (m.key.view() == "accepted") accepted = &m.value;
    else if (m.key.view() == "server_time") server_time = &m.value;
  }
  if (accepted == nullptr || accepted->kind() != json::Value::Kind::Bool)
    return Reply{Reply::Kind::NoAccepted};
  if (accepted->as_bool()) return Reply{Reply::Kind::Accepted};
  // The time matters only for a refusal. An unsigned value above 9223372036854775807 does not fit
  // the signed field and, like a string or a fraction, falls through to a plain Rejected, which is
  // not retried.
  if (server_time != nullptr) {
    if (server_time->kind() == json::Value::Kind::I64)
      return Reply{Reply::Kind::RejectedWithTime, server_time->as_i64()};
    if (server_time->kind() == json::Value::Kind::U64 &&
        server_time->as_u64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return Reply{Reply::Kind::RejectedWithTime, static_cast<std::int64_t>(server_time->as_u64())};
  }
  return Reply{Reply::Kind::Rejected};
}


// Every outcome ends in a log line or silence, never in a returned error. The parameters are taken
// by value because the coroutine frame must own them across the suspension.
boost::asio::awaitable<void> register_switch_grant_at(std::string api_base, std::string code) {
  if (api_base.empty() || common::is_public(api_base)) co_return;
  const std::string verifier = switch_code_verifier(code);
  std::string timestamp = unix_seconds_now();
  const std::string id = qem_common::config::Config::get_id();
  // The task's own copy of the device key; a Secret wipes it (sodium_memzero) on
  // every way out of this frame, including an exception.
  qem_common::Secret secret_key = std::move(qem_common::config::Config::get_key_pair().secret_key);
  // Guards sign_base64, which would read past the end of a shorter key.
  if (secret_key.size() != kSecretKeyBytes) {
    ZLOG_ERROR(kLogTarget, "Failed to register switch grant: no device key");
    co_return;
  }
  const std::string url = api_base + std::string(kGrantPath);

  for (int attempt = 1; attempt <= kMaxAttempts; ++attempt) {
    // Signed inside the loop because the timestamp is part of the message; the id and the verifier
    // stay the same for both attempts.
    const std::string signature = sign_base64(signed_message(id, verifier, timestamp), secret_key);
    std::string body = request_body(id, signature, verifier, timestamp);
    // Named values, never temporaries, inside co_await (g++ 12 may destroy those twice).
    std::string no_header;
    auto posted = co_await common::post_request_with_fallback(url, std::move(body), std::move(no_header));
    if (!posted) {
      ZLOG_ERROR(kLogTarget, "Failed to register switch grant: {}", posted.error().message);
      co_return;
    }
    auto reply = read_switch_grant_reply(*posted);
    if (auto* parse_error = std::get_if<std::string>(&reply)) {
      ZLOG_ERROR(kLogTarget, "Failed to register switch grant: invalid response: {}", *parse_error);
      co_return;
    }
    // Refers into reply, which lives until the end of this pass, so server_time can still be read
    // at the bottom of the loop.
    const SwitchGrantReply& verdict = std::get<SwitchGrantReply>(reply);
    switch (verdict.kind) {
      case SwitchGrantReply::Kind::Accepted:
        co_return;
      case SwitchGrantReply::Kind::NoAccepted:
        ZLOG_ERROR(kLogTarget, "Failed to register switch grant: missing accepted response");
        co_return;
      case SwitchGrantReply::Kind::Rejected:
        ZLOG_ERROR(kLogTarget, "Failed to register switch grant: rejected by server");
        co_return;
      case SwitchGrantReply::Kind::RejectedWithTime:
        // Leaves the switch, not the loop; this is the only verdict that goes on to a second
        // attempt.
        break;
    }
    if (attempt == kMaxAttempts) {
      ZLOG_ERROR(kLogTarget, "Failed to register switch grant after retrying with server time");
      co_return;
    }
    // The device clock is off: sign the server's own time once more.
    ZLOG_WARN(kLogTarget, "Switch grant timestamp rejected, retrying with server time");
    timestamp = std::to_string(verdict.server_time);
  }
}

}  // namespace detail

// Works out the base address from the two settings at the time of the call; an empty or public
// result makes the registration do nothing.
boost::asio::awaitable<void> register_switch_grant(std::string code) {
  std::string base = common::get_api_server(ui_interface::get_option("api-server"),
                                            ui_interface::get_option("custom-rendezvous-server"));
  co_await detail::register_switch_grant_at(std::move(base), std::move(code));
}

// Returns without waiting for the registration. The handler receives a null pointer after a normal
// end; an exception is caught and logged here, since one thrown out of the handler would surface
// in whatever thread runs the executor.
void spawn_register_switch_grant(const boost::asio::any_io_executor& executor, std::string code) {
  boost::asio::co_spawn(executor, register_switch_grant(std::move(code)),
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
