/*
 * Gathers facts about the machine as text, once per process, and turns a chosen list of them into
 * a fingerprint. The chosen facts are joined; all but the last 32 bytes go through SHA-512, and
 * those last bytes are encrypted with AES-128 and appended to the digest. The MAC address comes
 * from two system commands, or from the interface list when they fail. Facts that cannot be read
 * get a fallback or stay empty, while a digest or cipher that cannot be reached is thrown as an
 * exception.
 */
#include "qem_common/fingerprint/fingerprint.hpp"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <mutex>
#include <new>
#include <stdexcept>

#include "fingerprint/crypto_stack.hpp"
#include "macsys/interfaces.hpp"
#include "macsys/process_runner.hpp"
#include "macsys/system_facts.hpp"
#include "qem_common/config/config.hpp"
#include "zandorix/build_settings.hpp"

namespace qem_common::fingerprint {

namespace {

// Fixed program paths: the search path of the service's environment is never consulted.
constexpr const char* kRoutePath = "/sbin/route";
constexpr const char* kNetworksetupPath = "/usr/sbin/networksetup";
constexpr std::chrono::milliseconds kCommandTimeout{5000};

constexpr std::size_t kIdBytes = 16;
constexpr std::size_t kAddrChars = 16;
constexpr std::size_t kTailBytes = 32;

// The digest and the cipher are the network stacks module's. A program that
// cannot open it has no fingerprint to give (nor an HTTP client to send one
// with); the loader's error is thrown as the primitives' own failures are, and
// the version check's edge catches it.
const detail::CryptoStack& crypto() {
  auto stack = detail::crypto_stack();
  if (!stack) throw std::runtime_error(stack.error().message);
  return **stack;
}

// One block under `key` with AES-128 (ECB of a single block, no padding).
Block aes128_block(const Block& block, const Block& key) {
  Block out{};
  if (!crypto().aes128_block(block.data(), key.data(), out.data())) throw std::bad_alloc();
  return out;
}

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xe0) == 0xc0) {
      len = 2;
      cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      len = 3;
      cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // Checked before the loop, which reads up to len - 1 bytes past the lead byte.
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3f);
    }
    // Refuses longer encodings than needed, surrogates and values past the Unicode range. The
    // bytes c0 80, for example, decode to 0 with a length of 2 and fail as less than 0x80.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
        cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))
      return false;
    i += len;
  }
  return true;
}

// Counts the bytes that are not continuation bytes, so a two-byte character counts once.
std::size_t utf8_chars(std::string_view s) {
  return static_cast<std::size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xc0) != 0x80; }));
}

// First 16 bytes of the device ID, cut back to a character boundary when the 16th
// byte falls inside a character, then padded with spaces to 16 characters.
std::string id_fact(std::string id) {
  if (id.size() > kIdBytes) {
    // id[cut] is the first byte to be dropped. If a three-byte character starts at byte 15, id[16]
    // is a continuation byte and cut steps back to 15, which drops the whole character.
    std::size_t cut = kIdBytes;
    while (cut > 0 && (static_cast<unsigned char>(id[cut]) & 0xc0) == 0x80) --cut;
    id.resize(cut);
  }
  // Pads by characters, not bytes: eight two-byte characters fill 16 bytes but still get eight
  // spaces, 24 bytes in all.
  for (std::size_t n = utf8_chars(id); n < kIdBytes; ++n) id.push_back(' ');
  return id;
}

// Drops the colons and fills up with zeros on the right: AA:BB:CC:DD:EE:FF becomes
// AABBCCDDEEFF0000. With no address found, the fact is sixteen zeros.
std::string addr_fact(std::string_view mac) {
  std::string out;
  for (char c : mac)
    if (c != ':') out.push_back(c);
  while (out.size() < kAddrChars) out.push_back('0');
  return out;
}

// Takes two digits per byte, high half first. The characters are not checked, so the text must be
// hex; digits beyond 16 bytes are ignored, and bytes without digits stay zero.
Block parse_key_hex(std::string_view hex) {
  Block key{};
  auto nibble = [](char c) -> std::uint8_t {
    if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
    return static_cast<std::uint8_t>(c - 'A' + 10);
  };
  for (std::size_t i = 0; i < key.size() && 2 * i + 1 < hex.size(); ++i)
    key[i] = static_cast<std::uint8_t>(nibble(hex[2 * i]) << 4 | nibble(hex[2 * i + 1]));
  return key;
}

Result<std::string> run_for_text(const char* path, std::vector<std::string> args) {
  auto out = macsys::run_program(path, std::move(args), kCommandTimeout);
  if (!out) return std::unexpected(std::move(out.error()));
  // Both outputs are searched as text afterwards, one of them by RE2, which reads its input as
  // UTF-8 by default.
  if (!valid_utf8(out->out)) return make_error(ErrorKind::InvalidData, "output is not UTF-8");
  return std::move(out->out);
}

struct ProcessState {
  std::once_flag once;
  HardwareFacts facts;
  std::map<std::string, Bytes> cache;
};

ProcessState& state() {
  // Not deleted, so the references handed out by HARDWARE_FACTS and FINGERPRINT_CACHE hold until
  // the process ends.
  static auto* s = new ProcessState;
  return *s;
}

}  // namespace

const std::string* HardwareFacts::by_name(std::string_view name) const {
  // Must stand in the order of kFieldNames, because the index found there picks the pointer here.
  // A new fact needs an entry in both.
  const std::string* fields[] = {&eol,       &endianness, &brand, &speed_max,
                                 &cores,     &physical_cores, &mem_total, &platform,
                                 &arch,      &id,         &addr};
  for (std::size_t i = 0; i < kFieldNames.size(); ++i)
    if (kFieldNames[i] == name) return fields[i];
  return nullptr;
}

const Block& builtin_fingerprint_key() {
  static const Block key = parse_key_hex(zandorix::build::kFingerprintKeyHex);
  return key;
}

bool is_mac_address_text(std::string_view text) {
  if (text.size() != 17) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Six pairs and five colons make 17 characters, with the colons at positions 2, 5, 8, 11 and
    // 14.
    if (i % 3 == 2) {
      if (c != ':') return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  return true;
}

// Asks route for the interface of the default route, then networksetup for the address of that
// interface. A failure at either step is returned, and find_mac_address then turns to the
// interface list.
Result<std::string> mac_address_from_commands() {
  auto route = run_for_text(kRoutePath, {"-n", "get", "default"});
  if (!route) return std::unexpected(route.error());
  std::optional<std::string_view> interface_line;
  std::string_view rest = *route;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    auto line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find("interface") != std::string_view::npos) {
      interface_line = line;
      break;
    }
  }
  if (!interface_line) return make_error(ErrorKind::NotFound, "interface not found");
  auto line = *interface_line;
  // Trailing whitespace has to go first, or the search for the last space would find it and leave
  // an empty name. A line "  interface: en0" gives en0.
  while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back())))
    line.remove_suffix(1);
  const auto start = line.find_last_of(" \t\v\f\r\n");
  const std::string name(start == std::string_view::npos ? line : line.substr(start + 1));

  auto setup = run_for_text(kNetworksetupPath, {"-getmacaddress", name});
  if (!setup) return std::unexpected(setup.error());
  static const RE2 kMac(
      "(?i)([0-9A-Fa-f]{2}:[0-9A-Fa-f]{2}:[0-9A-Fa-f]{2}:[0-9A-Fa-f]{2}:[0-9A-Fa-f]{2}:[0-9A-"
      "Fa-f]{2})");
  std::string mac;
  if (!RE2::PartialMatch(*setup, kMac, &mac))
    return make_error(ErrorKind::InvalidData, "wrong mac format");
  if (!is_mac_address_text(mac))
    return make_error(ErrorKind::InvalidData, "Invalid MAC address format: " + mac);
  return mac;
}

std::string mac_address_from_interfaces() {
  auto list = macsys::interfaces().addresses();
  if (!list) return {};
  for (const auto& a : *list) {
    const std::uint8_t* bytes = nullptr;
    // The two kinds keep the address in different places: LinkPacket at the start of data, LinkDl
    // after the interface name, hence the offset and the extra bounds check.
    if (a.kind == macsys::InterfaceAddress::Kind::LinkPacket && a.addr_len >= 6) {
      bytes = a.data.data();
    } else if (a.kind == macsys::InterfaceAddress::Kind::LinkDl && a.addr_len >= 6 &&
               a.name_len + 6u <= a.data.size()) {
      bytes = a.data.data() + a.name_len;
    }
    // An interface with no usable address, or one of all zeros, is passed over, and the first
    // remaining one is taken.
    if (!bytes || std::all_of(bytes, bytes + 6, [](std::uint8_t b) { return b == 0; })) continue;
    return fmt::format("{:02X}:{:02X}:{:02X}:{:02X}:{:02X}:{:02X}", bytes[0], bytes[1], bytes[2],
                       bytes[3], bytes[4], bytes[5]);
  }
  return {};
}

std::string find_mac_address() {
  if (auto mac = mac_address_from_commands()) return *mac;
  return mac_address_from_interfaces();
}

// Several facts are fixed texts and not measurements. Changing any of them, or the format of a
// measured one, changes every fingerprint that includes it.
HardwareFacts read_hardware_facts() {
  const auto& sys = macsys::system_facts();
  const auto processors = sys.processors();
  HardwareFacts f;
  f.eol.append("\n");
  f.endianness.append("LE");
  // Without processors, brand and speed_max stay empty and cores becomes "0". The speed is in
  // whole MHz: 2,400,000,000 Hz gives "2400".
  if (!processors.empty()) {
    f.brand = processors.front().brand;
    if (auto hz = sys.cpu_frequency_hz())
      f.speed_max = std::to_string(*hz / 1'000'000);
    else if (auto mhz = sys.registry_max_frequency_mhz())
      f.speed_max = std::to_string(*mhz);
    else
      f.speed_max.append("0");
  }
  f.cores = std::to_string(processors.size());
  auto physical = sys.physical_cpu();
  f.physical_cores = physical ? std::to_string(*physical) : std::string(1, '1');
  f.mem_total.append("0");
  f.platform.append("macos");
  f.arch.append("x86_64");
  f.id = id_fact(config::Config::get_id());
  f.addr = addr_fact(find_mac_address());
  return f;
}

Bytes fingerprint_of(const HardwareFacts& facts, const std::vector<std::string>& names) {
  // The order of names decides the order of the text; a name that by_name does not know adds
  // nothing.
  std::string joined;
  for (const auto& name : names)
    if (const std::string* fact = facts.by_name(name)) joined += *fact;
  const std::size_t n = joined.size();
  // With 50 bytes, 18 are hashed and 32 remain as the tail. With 32 or fewer, the digest is that
  // of empty input and all the text is in the tail.
  const std::size_t hashed = n > kTailBytes ? n - kTailBytes : 0;

  Bytes out(64);
  crypto().sha512(reinterpret_cast<const std::uint8_t*>(joined.data()), hashed, out.data());

  const std::string_view tail = std::string_view(joined).substr(hashed);
  // Reached when no text was joined at all: the result is then the 64-byte digest alone, otherwise
  // 96 bytes.
  if (tail.empty()) return out;
  Block a{}, b{};
  if (tail.size() == kTailBytes) {
    std::copy_n(tail.begin(), 16, a.begin());
    std::copy_n(tail.begin() + 16, 16, b.begin());
  } else if (tail.size() > 16) {
    // A tail of 20 bytes puts its first 4 in a, followed by zeros, and its last 16 in b. A tail of
    // 16 or fewer fills a alone, and b is encrypted as zeros, so the length of the result stays
    // the same.
    std::copy_n(tail.begin(), tail.size() - 16, a.begin());
    std::copy_n(tail.end() - 16, 16, b.begin());
  } else {
    std::copy(tail.begin(), tail.end(), a.begin());
  }
  for (const Block& block : {a, b}) {
    const Block c = aes128_block(block, builtin_fingerprint_key());
    out.insert(out.end(), c.begin(), c.end());
  }
  return out;
}

void collect_hardware_facts() {
  auto& s = state();
  // Concurrent first callers wait here until the facts are complete. If reading throws, the next
  // call tries again; after a success the facts stay as they are, even if the device ID or the
  // network changes.
  std::call_once(s.once, [&s] { s.facts = read_hardware_facts(); });
}

const HardwareFacts& HARDWARE_FACTS() {
  collect_hardware_facts();
  return state().facts;
}

Bytes get_fingerprint(const std::vector<std::string>& names) {
  return fingerprint_of(HARDWARE_FACTS(), names);
}

std::map<std::string, Bytes>& FINGERPRINT_CACHE() {
  collect_hardware_facts();
  return state().cache;
}

Bytes cached_fingerprint(const std::vector<std::string>& names) {
  std::string key;
  for (const auto& n : names) key += n;
  auto& cache = FINGERPRINT_CACHE();
  if (auto it = cache.find(key); it != cache.end()) return it->second;
  // Throws when the crypto module cannot be opened; nothing is cached then, so a later call tries
  // again.
  Bytes bytes = get_fingerprint(names);
  cache.emplace(std::move(key), bytes);
  return bytes;
}

}  // namespace qem_common::fingerprint
