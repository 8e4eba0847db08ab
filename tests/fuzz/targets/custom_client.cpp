// The custom-client file: any text is checked without harm; a message signed with
// the verification key is applied, and each of its plain string entries (the last
// of a repeated key) ends up in the preset settings.
//
// Input: bit 0 of the first byte picks the form: the rest as the file's text, or
// the rest as the message, signed here with a key of the target's own.
#include <sodium.h>

#include <map>
#include <string>

#include "fuzz_check.hpp"
#include "libzandorix/common/custom_client.hpp"
#include "qem_common/config/config.hpp"
#include "qem_common/config/identity.hpp"
#include "qem_common/config/paths.hpp"
#include "qem_common/json/reader.hpp"
#include "qem_common/json/values.hpp"

namespace cfg = qem_common::config;
namespace json = qem_common::json;

namespace {

struct Keys {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  std::string pk_base64;
};

const Keys& keys() {
  static const Keys* k = [] {
    auto* keys = new Keys;
    if (sodium_init() < 0) std::abort();
    unsigned char seed[crypto_sign_SEEDBYTES] = {7};
    crypto_sign_seed_keypair(keys->pk, keys->sk, seed);
    char b64[sodium_base64_ENCODED_LEN(crypto_sign_PUBLICKEYBYTES, sodium_base64_VARIANT_ORIGINAL)];
    sodium_bin2base64(b64, sizeof b64, keys->pk, sizeof keys->pk, sodium_base64_VARIANT_ORIGINAL);
    keys->pk_base64 = b64;
    return keys;
  }();
  return *k;
}

std::string signed_text(std::string_view message) {
  std::string sm(message.size() + crypto_sign_BYTES, '\0');
  unsigned long long len = 0;
  crypto_sign(reinterpret_cast<unsigned char*>(sm.data()), &len,
              reinterpret_cast<const unsigned char*>(message.data()), message.size(), keys().sk);
  std::string b64(sodium_base64_ENCODED_LEN(sm.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(b64.data(), b64.size(), reinterpret_cast<const unsigned char*>(sm.data()),
                    sm.size(), sodium_base64_VARIANT_ORIGINAL);
  b64.resize(std::strlen(b64.c_str()));
  return b64;
}

std::vector<cfg::SettingsMap*> maps() {
  return {&libzandorix::common::DEFAULT_DISPLAY_SETTINGS(),
          &libzandorix::common::OVERRIDE_DISPLAY_SETTINGS(),
          &cfg::OVERRIDE_SETTINGS(), &cfg::DEFAULT_SETTINGS(), &cfg::BUILTIN_SETTINGS(),
          &cfg::OVERRIDE_LOCAL_SETTINGS(), &cfg::DEFAULT_LOCAL_SETTINGS(),
          &cfg::CLIENT_PRESET_SETTINGS()};
}

// Puts back what the process started with, so one input cannot leave state (or
// growth) for the next.
void restore() {
  static const auto* initial = [] {
    auto* s = new std::vector<cfg::OptionMap>;
    for (auto* m : maps()) s->push_back(m->snapshot());
    return s;
  }();
  static const std::string* name = new std::string(cfg::app_name());
  auto all = maps();
  for (std::size_t i = 0; i < all.size(); ++i) all[i]->replace((*initial)[i]);
  cfg::set_app_name(*name);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  restore();
  const std::string_view rest = fuzz::as_text(data + 1, size - 1);
  if (!(data[0] & 1)) {
    libzandorix::common::read_custom_client(rest, keys().pk_base64);
    return 0;
  }
  libzandorix::common::read_custom_client(signed_text(rest), keys().pk_base64);

  // What was applied: the plain string entries of an object message.
  if (!json::is_valid_utf8(rest)) return 0;
  json::Reader r(rest);
  if (r.peek_ws() != '{') return 0;
  auto root = r.parse_value();
  if (!root || r.peek_ws() != -1) return 0;
  std::map<std::string, const json::Value*> entries;
  for (const auto& m : root->as_object()) entries.insert_or_assign(std::string(m.key), &m.value);
  for (const auto& [key, value] : entries) {
    if (key == "app-name" || key == "default-settings" || key == "override-settings") continue;
    if (!value->is_string()) continue;
    FUZZ_CHECK(cfg::CLIENT_PRESET_SETTINGS().get(key) == std::string(value->as_string()),
               "a preset entry was not applied");
  }
  return 0;
}
