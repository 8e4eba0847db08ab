// Trusted devices: the JSON text of the list, the 90-day age rule, and the list kept
// sealed in Config2 with its cache.

#include "qem_common/config/trusted_device.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <mutex>
#include <shared_mutex>

#include "qem_common/config/config.hpp"
#include "qem_common/json/output.hpp"
#include "qem_common/json/reader.hpp"
#include "qem_common/json/values.hpp"
#include "qem_common/json/writer.hpp"
#include "qem_common/log.hpp"
#include "qem_common/password_security/password_security.hpp"

namespace qem_common::config {
namespace {

constexpr std::string_view kLogTarget = "qem_common::config";
constexpr std::size_t kFieldCount = 5;
// The position in this array is what ties a name to its member: read_object passes it to
// read_field, and read_tuple takes the values of a positional record in this same order. Moving an
// entry means changing the switch in read_field as well, and changes how stored tuples are read.
constexpr std::string_view kFields[kFieldCount] = {"hwid", "time", "id", "name", "platform"};

namespace ps = password_security;
using json::Reader;
using json::ReadStatus;

// The cached list and the stored (sealed) text it was read from or saved as, so a
// record replaced by other means (a configuration sync) is never answered, or
// overwritten, from a stale list.
struct TrustedDevicesCache {
  // Guards the three members below, which change together: list is the answer for source and no
  // other text.
  std::shared_mutex mutex;
  bool loaded = false;
  std::string source;
  std::vector<TrustedDevice> list;
};

// Allocated once and not deleted, so the cache outlives static destruction and can still be used
// by code that runs at process exit.
TrustedDevicesCache& TRUSTED_DEVICES_CACHE() {
  static auto* cache = new TrustedDevicesCache;
  return *cache;
}

struct Clock {
  std::mutex mutex;
  std::function<std::int64_t()> now;
};

Clock& clock_slot() {
  static auto* c = new Clock;
  return *c;
}

std::unexpected<json::ReadError> refuse(Reader& r) {
  return r.fail(json::custom_error("not a trusted-device list"));
}

// hwid: an array of byte values, or a string whose UTF-8 bytes are the id.
ReadStatus read_hwid(Reader& r, std::string& out) {
  // The next character picks the form. The array [65,66] and the string "AB" give the same
  // two-byte id.
  if (r.peek_ws() == '"') {
    auto s = json::parse_string(r);
    if (!s) return std::unexpected(std::move(s.error()));
    out = std::move(*s);
    return {};
  }
  auto bytes = json::parse_bytes(r);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  out.assign(bytes->begin(), bytes->end());
  return {};
}

// The index is a position in kFields. Both callers stay within 0 to 4, so the default case is
// reached for platform alone.
ReadStatus read_field(Reader& r, std::size_t index, TrustedDevice& d) {
  auto take_string = [&](std::string& field) -> ReadStatus {
    auto s = json::parse_string(r);
    if (!s) return std::unexpected(std::move(s.error()));
    field = std::move(*s);
    return {};
  };
  switch (index) {
    case 0:
      return read_hwid(r, d.hwid);
    case 1: {
      auto t = json::parse_i64(r);
      if (!t) return std::unexpected(std::move(t.error()));
      d.time = *t;
      return {};
    }
    case 2:
      return take_string(d.id);
    case 3:
      return take_string(d.name);
    default:
      return take_string(d.platform);
  }
}

// Reads the keyed form: keys may come in any order and unknown ones are skipped, but a known key
// given twice or left out fails the record.
ReadStatus read_object(Reader& r, TrustedDevice& d) {
  if (auto s = json::parse_object_open(r, "struct TrustedDevice"); !s) return s;
  bool seen[kFieldCount] = {};
  bool first = true;
  for (;;) {
    auto key = r.next_key(first);
    if (!key) return std::unexpected(std::move(key.error()));
    if (!*key) break;
    const auto* it = std::find(std::begin(kFields), std::end(kFields), **key);
    if (it == std::end(kFields)) {
      // No parse_colon on this path: the colon after an unknown key is left to the skip, together
      // with the value.
      if (auto s = r.skip_member_value(); !s) return s;
      continue;
    }
    const auto index = static_cast<std::size_t>(it - std::begin(kFields));
    if (seen[index]) return r.fail(json::duplicate_field(kFields[index]));
    seen[index] = true;
    if (auto s = r.parse_colon(); !s) return s;
    if (auto s = read_field(r, index, d); !s) return s;
  }
  // The first gap in kFields order is the one reported, so an object with just hwid and id fails
  // on time.
  for (std::size_t i = 0; i < kFieldCount; ++i) {
    if (!seen[i]) return r.fail(json::missing_field(kFields[i]));
  }
  r.end_object();
  return {};
}

// Reads the positional form. An array that ends after three values fails with length 3; whatever
// follows the fifth value is left to end_tuple.
ReadStatus read_tuple(Reader& r, TrustedDevice& d) {
  if (auto s = json::parse_array_open(r, "struct TrustedDevice"); !s) return s;
  bool first = true;
  for (std::size_t i = 0; i < kFieldCount; ++i) {
    auto more = r.next_element(first);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return r.fail(json::invalid_length(i, "struct TrustedDevice with 5 elements"));
    if (auto s = read_field(r, i, d); !s) return s;
  }
  return r.end_tuple();
}

json::ReadResult<std::vector<TrustedDevice>> read_list(Reader& r) {
  if (auto s = json::parse_array_open(r, "a sequence"); !s) return std::unexpected(s.error());
  std::vector<TrustedDevice> list;
  bool first = true;
  for (;;) {
    auto more = r.next_element(first);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    TrustedDevice d;
    int c = r.peek_ws();
    ReadStatus s = c == '{' ? read_object(r, d) : c == '[' ? read_tuple(r, d) : refuse(r);
    if (!s) return std::unexpected(std::move(s.error()));
    list.push_back(std::move(d));
  }
  r.end_array();
  // Here -1 stands for the end of the input, so anything but whitespace after the closing bracket
  // fails the whole text.
  if (r.peek_ws() != -1) return r.fail(json::ErrorCode::TrailingCharacters);
  return list;
}

// Caller holds no lock; takes CONFIG2 and then the cache.
void save(std::vector<TrustedDevice> list) {
  // Done before the text is made, so neither the sealed record nor the cache receives a device
  // that has already expired.
  trusted_devices::drop_expired(list, trusted_devices::now_ms());
  std::string text = TrustedDevice::list_to_json(list);
  // The limit applies to the plain JSON, before sealing. A refused list leaves both the stored
  // record and the cache as they were.
  if (text.size() > trusted_devices::kMaxJsonBytes) {
    ZLOG_ERROR(kLogTarget, "Trusted devices too large: {}", text.size());
    return;
  }
  auto sealed = ps::encrypt_str(text, ps::kTrustedDevicesCharLimit);
  // Wiped before the result is checked, so the failure return below is covered too.
  ps::wipe(text);
  if (!sealed) {
    ZLOG_ERROR(kLogTarget, "Failed to seal trusted devices: {}", sealed.error().message);
    return;
  }
  // Held to the end of the function, so the cache is filled before another save can replace the
  // record, and list and source match what was stored.
  const LiveConfig2::Writer live = CONFIG2().write();
  live->trusted_devices = *sealed;
  Config2::store(*live);
  auto& cache = TRUSTED_DEVICES_CACHE();
  std::unique_lock cache_lock(cache.mutex);
  cache.list = std::move(list);
  // The sealed text was copied into the live config above, so it can be moved from here. It has to
  // be that exact text, because get_trusted_devices compares the two.
  cache.source = std::move(*sealed);
  cache.loaded = true;
}

}  // namespace

// Writes hwid as an array of numbers, "AB" as [65,66], so an id whose bytes are not valid UTF-8
// survives the trip through read_hwid. Each byte can take up to four characters with its comma,
// which counts towards the size limit in save.
std::string TrustedDevice::list_to_json(const std::vector<TrustedDevice>& list) {
  json::Output out;
  auto seq = json::SequenceWriter::open(out);
  for (const TrustedDevice& d : list) {
    auto obj = json::ObjectWriter::open(seq.element());
    json::write_byte_array(
        obj.key("hwid"),
        std::span(reinterpret_cast<const std::uint8_t*>(d.hwid.data()), d.hwid.size()));
    json::write_i64(obj.key("time"), d.time);
    json::write_string_field(obj, "id", d.id);
    json::write_string_field(obj, "name", d.name);
    json::write_string_field(obj, "platform", d.platform);
    obj.close();
  }
  seq.close();
  return out.str();
}

// All or nothing: one malformed record, or invalid UTF-8 anywhere in the text, gives nullopt and
// not a shorter list.
std::optional<std::vector<TrustedDevice>> TrustedDevice::list_from_json(std::string_view text) {
  if (!json::is_valid_utf8(text)) return std::nullopt;
  Reader r(text);
  auto list = read_list(r);
  if (!list) return std::nullopt;
  return std::move(*list);
}

namespace trusted_devices {

bool is_expired(const TrustedDevice& device, std::int64_t now) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // A device is still good at exactly time + kMaxAgeMs and expires one millisecond later. The sum
  // is capped because a time near the top of the range would overflow; a capped device does not
  // expire, since no now exceeds kMax.
  const std::int64_t until = device.time > kMax - kMaxAgeMs ? kMax : device.time + kMaxAgeMs;
  return until < now;
}

std::size_t drop_expired(std::vector<TrustedDevice>& list, std::int64_t now) {
  return std::erase_if(list, [&](const TrustedDevice& d) { return is_expired(d, now); });
}

std::int64_t now_ms() {
  {
    auto& c = clock_slot();
    // Held while the replacement clock runs, so that clock must not call set_trusted_devices_clock
    // itself.
    std::lock_guard lock(c.mutex);
    if (c.now) return c.now();
  }
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A system clock set before 1970 counts as 0.
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

}  // namespace trusted_devices

std::vector<TrustedDevice> Config2::get_trusted_devices() {
  std::string stored;
  // The read handle is a temporary that ends with this statement, so it is not held when the cache
  // lock is taken, nor when save asks for CONFIG2 to write.
  stored = CONFIG2().read()->trusted_devices;
  {
    auto& cache = TRUSTED_DEVICES_CACHE();
    std::shared_lock lock(cache.mutex);
    if (cache.loaded && cache.source == stored) return cache.list;
  }
  ps::DecryptedText opened = ps::decrypt_str(stored);
  if (!opened.decrypted) return {};  // not cached: the next call reads again
  // Text that opens but does not parse counts as an empty list. That result is cached below, so
  // the same stored text is not opened again.
  std::vector<TrustedDevice> list =
      TrustedDevice::list_from_json(opened.text).value_or(std::vector<TrustedDevice>{});
  ps::wipe(opened.text);
  if (trusted_devices::drop_expired(list, trusted_devices::now_ms()) > 0) {
    save(list);  // re-seals, stores Config2 and fills the cache
    return list;
  }
  auto& cache = TRUSTED_DEVICES_CACHE();
  std::unique_lock lock(cache.mutex);
  cache.list = list;
  cache.source = std::move(stored);
  cache.loaded = true;
  return list;
}

void Config2::set_trusted_devices(std::vector<TrustedDevice> devices) { save(std::move(devices)); }

// Matches whole ids, and saves again even when no device matched.
void Config2::remove_trusted_devices(const std::vector<std::string>& hwids) {
  std::vector<TrustedDevice> list = get_trusted_devices();
  std::erase_if(list, [&](const TrustedDevice& d) {
    return std::find(hwids.begin(), hwids.end(), d.hwid) != hwids.end();
  });
  save(std::move(list));
}

std::string Config2::get_trusted_devices_json() {
  return TrustedDevice::list_to_json(get_trusted_devices());
}

namespace test_hooks {
void reset_trusted_devices_cache() {
  auto& cache = TRUSTED_DEVICES_CACHE();
  std::unique_lock lock(cache.mutex);
  cache.loaded = false;
  cache.source.clear();
  cache.list.clear();
}

// An empty function brings back the system clock.
void set_trusted_devices_clock(std::function<std::int64_t()> now) {
  auto& c = clock_slot();
  std::lock_guard lock(c.mutex);
  c.now = std::move(now);
}
}  // namespace test_hooks

}  // namespace qem_common::config
