/*
 * Converts the configuration records, the optional proxy record and the pair of both
 * configurations to and from JSON. One field table per record drives all three directions: parsing
 * from a reader, reading from an already built value, and writing, so a field added to a table
 * takes part in each. The pair is a two-element array, or null when there is none. Key pairs are
 * read by hand-written code instead, because buffers that may hold secret bytes have to be wiped.
 * Failures travel upwards as error results, and a partly filled record is not returned.
 */
#include "libzandorix/ipc/records/config_records.hpp"

#include <sodium.h>

#include <algorithm>

namespace libzandorix::ipc {

namespace json = qem_common::json;

namespace records::lenient_detail {


namespace {

// A device secret key is 64 bytes: room for it from the start.
constexpr std::size_t kKeyHalfReserveBytes = 64;

// Appends a byte that may belong to a secret key. A full vector grows into a new
// block here, and the old block is wiped before it is freed, so no copy of the
// key bytes is left in freed memory.
void push_secret_byte(json::Bytes& bytes, std::uint8_t b) {
  // A vector without capacity first gets room for at least 64 bytes, and a full block of 64 is
  // replaced by one of at least 128. The push_back below therefore always finds room; if it had to
  // grow the vector itself, the old block would be freed with the key bytes still in it.
  if (bytes.size() == bytes.capacity()) {
    json::Bytes grown;
    grown.reserve(std::max(kKeyHalfReserveBytes, bytes.capacity() * 2));
    grown.assign(bytes.begin(), bytes.end());
    qem_common::wipe(bytes);
    bytes = std::move(grown);
  }
  bytes.push_back(b);
}

}  // namespace

// Reads the whole value; none unless it is an array of exactly two arrays of
// integers 0 to 255. Once the value is known to be of another form, the rest of
// it is passed over (at any depth) instead of read.
json::ReadResult<std::optional<std::pair<json::Bytes, json::Bytes>>> parse_key_pair(
    json::Reader& r) {
  using Pair = std::optional<std::pair<json::Bytes, json::Bytes>>;
  // A value of another kind is not an error: it is consumed and gives an empty optional, so the
  // reader stands after it and the caller can go on. Only a failure of the reader itself is
  // returned as an error.
  if (r.peek_ws() != '[') {
    if (auto s = r.skip_value(); !s) return std::unexpected(std::move(s.error()));
    return Pair();
  }
  if (auto s = r.enter(); !s) return std::unexpected(std::move(s.error()));
  r.advance();
  // Must be declared before `wipe_parts`: locals are destroyed in reverse order, and the guard
  // needs these buffers alive when it wipes them.
  json::Bytes parts[2];
  // Whatever is left in the parts when this returns (all of it on a failure,
  // nothing once moved into the result) may be key bytes.
  struct WipeParts {
    json::Bytes* parts;
    ~WipeParts() {
      qem_common::wipe(parts[0]);
      qem_common::wipe(parts[1]);
    }
  } wipe_parts{parts};
  // Turns false once the value is known to have the wrong shape and never turns back. The loops
  // still run to the end of the array, so the reader is not left in the middle of it.
  bool ok = true;
  std::size_t count = 0;
  bool first = true;
  for (;;) {
    auto more = r.next_element(first);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    // In [[1],[2],[3]] the third element arrives with `count` at 2, so it is skipped and the
    // result is none. This test also keeps parts[count++] below within its two entries.
    if (!ok || count == 2 || r.peek_ws() != '[') {
      ok = false;
      if (auto s = r.skip_value(); !s) return std::unexpected(std::move(s.error()));
      continue;
    }
    if (auto s = r.enter(); !s) return std::unexpected(std::move(s.error()));
    r.advance();
    json::Bytes& bytes = parts[count++];
    bool inner_first = true;
    for (;;) {
      auto elem = r.next_element(inner_first);
      if (!elem) return std::unexpected(std::move(elem.error()));
      if (!*elem) break;
      if (ok && starts_number(r.peek_ws())) {
        auto n = r.parse_number();
        if (!n) return std::unexpected(std::move(n.error()));
        // A number outside 0 to 255, such as 256 or -1, only clears `ok`. The remaining elements
        // are then skipped and the whole pair becomes none, without an error.
        auto b = json::number_to_int<std::uint8_t>(*n, "u8");
        if (b)
          push_secret_byte(bytes, *b);
        else
          ok = false;
        continue;
      }
      ok = false;
      if (auto s = r.skip_value(); !s) return std::unexpected(std::move(s.error()));
    }
    r.end_array();
  }
  r.end_array();
  // [[1,2]] ends with `count` at 1 and gives none, whereas [[],[]] passes with two empty halves.
  // The lengths of the halves are not checked here, so callers cannot rely on them.
  if (!ok || count != 2) return Pair();
  return Pair(std::pair(std::move(parts[0]), std::move(parts[1])));
}

// Counterpart of parse_key_pair for a value already held in memory. It consumes `v`, and a wrong
// shape gives none here too, not an error.
std::optional<std::pair<json::Bytes, json::Bytes>> read_key_pair(json::Value&& v) {
  if (!v.is_array() || v.as_array().size() != 2) return std::nullopt;
  json::Bytes parts[2];
  for (std::size_t i = 0; i < 2; ++i) {
    auto bytes = json::content_to_bytes(std::move(v.as_array()[i]));
    if (!bytes) {
      // When the second half fails, the first has already been stored and may be key bytes. When
      // the first fails, this buffer is still empty.
      qem_common::wipe(parts[0]);
      return std::nullopt;
    }
    parts[i] = std::move(*bytes);
  }
  return std::pair(std::move(parts[0]), std::move(parts[1]));
}

}  // namespace records::lenient_detail

namespace {

using records::lenient_field;
using records::LenientField;
using records::LenientTable;

constexpr std::string_view kPairExpecting = "a tuple of size 2";

// Each entry ties a member to the codec that handles it and to its JSON name. The names are part
// of the exchanged format, so renaming one here means content written under the old name no longer
// matches it.
constexpr LenientTable kSocks5Server{
    "struct Socks5Server",
    std::to_array<LenientField<Socks5Server>>({
        lenient_field<&Socks5Server::proxy, records::LenientText>("proxy"),
        lenient_field<&Socks5Server::username, records::LenientText>("username"),
        lenient_field<&Socks5Server::password, records::LenientText>("password"),
    })};

// `socks` is the one field read strictly: null gives none, an object or array is
// the proxy record, and anything else (or a proxy record that fails) fails the
// whole content.
struct SocksField {
  static json::ReadStatus parse(json::Reader& r, std::optional<Socks5Server>& out) {
    // Null needs no separate case here, because parse_socks5_server turns it into none itself.
    // `out` is assigned only after success, so a failure leaves it as it was.
    auto v = parse_socks5_server(r);
    if (!v) return std::unexpected(std::move(v.error()));
    out = std::move(*v);
    return {};
  }
  static json::ReadStatus read(json::Value&& v, std::optional<Socks5Server>& out) {
    // Null has to be caught before the call below, since read_socks5_server_content returns a
    // plain record and has no way to say none.
    if (v.is_null()) {
      out.reset();
      return {};
    }
    auto s = read_socks5_server_content(std::move(v));
    if (!s) return std::unexpected(std::move(s.error()));
    out = std::move(*s);
    return {};
  }
  static void write(json::Output& out, const std::optional<Socks5Server>& v) {
    write_socks5_server(out, v);
  }
};

constexpr LenientTable kConfig2{
    "struct Config2",
    std::to_array<LenientField<Config2>>({
        lenient_field<&Config2::rendezvous_server, records::LenientText>("rendezvous_server"),
        lenient_field<&Config2::nat_type, records::LenientI32>("nat_type"),
        lenient_field<&Config2::serial, records::LenientI32>("serial"),
        lenient_field<&Config2::unlock_pin, records::LenientText>("unlock_pin"),
        lenient_field<&Config2::trusted_devices, records::LenientText>("trusted_devices"),
        lenient_field<&Config2::socks, SocksField>("socks"),
        lenient_field<&Config2::options, records::LenientStringMap>("options"),
    })};

// `id` is left out of the written object when it is empty.
constexpr LenientTable kConfig{
    "struct Config",
    std::to_array<LenientField<Config>>({
        lenient_field<&Config::id, records::LenientText, records::Omit::WhenEmpty>("id"),
        lenient_field<&Config::enc_id, records::LenientText>("enc_id"),
        lenient_field<&Config::password, records::LenientText>("password"),
        lenient_field<&Config::salt, records::LenientText>("salt"),
        lenient_field<&Config::key_pair, records::LenientKeyPair>("key_pair"),
        lenient_field<&Config::key_confirmed, records::LenientBool>("key_confirmed"),
        lenient_field<&Config::keys_confirmed, records::LenientBoolMap>("keys_confirmed"),
    })};

}  // namespace

bool ConfigRecords::operator==(const ConfigRecords& other) const {
  return first == other.first && second == other.second;
}

// --- Socks5Server -----------------------------------------------------------------------

json::ReadResult<std::optional<Socks5Server>> parse_socks5_server(json::Reader& r) {
  // No other JSON value begins with 'n', so one character is enough to choose the branch. A
  // misspelt null then fails in parse_null and is not taken for a record.
  int c = r.peek_ws();
  if (c == 'n') {
    if (auto s = r.parse_null(); !s) return std::unexpected(std::move(s.error()));
    return std::optional<Socks5Server>();
  }
  auto rec = records::parse_lenient_record(kSocks5Server, r);
  if (!rec) return std::unexpected(std::move(rec.error()));
  return std::optional<Socks5Server>(std::move(*rec));
}

json::ReadResult<Socks5Server> read_socks5_server_content(json::Value&& v) {
  return records::read_lenient_record(kSocks5Server, std::move(v));
}

// None is written as null, which parse_socks5_server reads back as none, so an absent proxy stays
// distinct from a record with empty fields.
void write_socks5_server(json::Output& out, const std::optional<Socks5Server>& v) {
  if (!v) {
    json::write_null(out);
    return;
  }
  records::write_lenient_record(kSocks5Server, *v, out);
}

// --- the records --------------------------------------------------------------------------

json::ReadResult<Config> parse_config(json::Reader& r) {
  return records::parse_lenient_record(kConfig, r);
}
json::ReadResult<Config> read_config(json::Value&& v) {
  return records::read_lenient_record(kConfig, std::move(v));
}
void write_config(json::Output& out, const Config& v) {
  records::write_lenient_record(kConfig, v, out);
}

json::ReadResult<Config2> parse_config2(json::Reader& r) {
  return records::parse_lenient_record(kConfig2, r);
}
json::ReadResult<Config2> read_config2(json::Value&& v) {
  return records::read_lenient_record(kConfig2, std::move(v));
}
void write_config2(json::Output& out, const Config2& v) {
  records::write_lenient_record(kConfig2, v, out);
}

json::ReadResult<std::optional<ConfigRecords>> parse_config_records(json::Reader& r) {
  using Result = std::optional<ConfigRecords>;
  // Null is a successful result that holds no records; callers must tell it apart from the error
  // result.
  auto null = json::parse_null_if_present(r);
  if (!null) return std::unexpected(std::move(null.error()));
  if (*null) return Result();
  ConfigRecords pair;
  // The callback fills `pair` by position: index 0 is the Config, index 1 the Config2. If the
  // second fails after the first was stored, the error is returned and the half-filled pair is
  // dropped.
  auto s = json::parse_tuple(r, 2, kPairExpecting, kPairExpecting,
                             [&](std::size_t i, json::Reader& rr) -> json::ReadStatus {
                               if (i == 0) {
                                 auto c = parse_config(rr);
                                 if (!c) return std::unexpected(std::move(c.error()));
                                 pair.first = std::move(*c);
                               } else {
                                 auto c = parse_config2(rr);
                                 if (!c) return std::unexpected(std::move(c.error()));
                                 pair.second = std::move(*c);
                               }
                               return {};
                             });
  if (!s) return std::unexpected(std::move(s.error()));
  return Result(std::move(pair));
}

json::ReadResult<std::optional<ConfigRecords>> read_config_records_content(json::Value&& v) {
  using Result = std::optional<ConfigRecords>;
  if (v.is_null()) return Result();
  ConfigRecords pair;
  // Uses the same positions as parse_config_records, but each element is moved out of `v`, so the
  // caller must not use the value afterwards.
  auto s = json::read_tuple(std::move(v), 2, kPairExpecting, kPairExpecting,
                            [&](std::size_t i, json::Value&& e) -> json::ReadStatus {
                              if (i == 0) {
                                auto c = read_config(std::move(e));
                                if (!c) return std::unexpected(std::move(c.error()));
                                pair.first = std::move(*c);
                              } else {
                                auto c = read_config2(std::move(e));
                                if (!c) return std::unexpected(std::move(c.error()));
                                pair.second = std::move(*c);
                              }
                              return {};
                            });
  if (!s) return std::unexpected(std::move(s.error()));
  return Result(std::move(pair));
}

void write_config_records_value(json::Output& out, const std::optional<ConfigRecords>& v) {
  if (!v) {
    json::write_null(out);
    return;
  }
  // The order is the only thing that tells the two records apart, and it has to match the indexes
  // used by both readers: Config first, then Config2.
  out.push_back('[');
  write_config(out, v->first);
  out.push_back(',');
  write_config2(out, v->second);
  out.push_back(']');
}

void write_config_records(json::ObjectWriter& message, const std::optional<ConfigRecords>& v) {
  // The records sit under the key "c" of the message, and the key is written even when there are
  // none, with null as its value.
  write_config_records_value(message.key("c"), v);
}

// --- shared writers -----------------------------------------------------------------------

void write_key_pair(json::Output& out, const std::pair<json::Bytes, json::Bytes>& v) {
  records::lenient_detail::write_key_halves(out, v.first, v.second);
}

void write_string_map(json::Output& out, const qem_common::config::OptionMap& v) {
  // Shares the codec of the `options` field in the Config2 table, so a map written on its own has
  // the same form as one inside the record.
  records::LenientStringMap::write(out, v);
}

}  // namespace libzandorix::ipc
