/*
 * Builds the two launchd property lists, daemon and agent, from embedded templates and writes them
 * below /Library. Each template is looked up by name, checked as UTF-8 and passed through the name
 * correction, which puts in the bundle identifier and the application name. Only when both texts
 * are ready are the files written, daemon first. The bundle identifier comes from the Info.plist
 * beside the running executable, unless a process-wide override, guarded by a mutex, is active.
 * The UTF-8, case and XML helpers serve this substitution.
 */
#include "libzandorix/platform/macos/plists.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cwctype>
#include <mutex>
#include <vector>

#include "macsys/file_write.hpp"
#include "macsys/unique_fd.hpp"
#include "qem_common/config/paths.hpp"
#include "qem_common/log.hpp"
#include "qem_common/utf8.hpp"

namespace libzandorix::platform::macos {

namespace {

constexpr std::string_view kLogTarget = "libzandorix::platform::macos";

constexpr std::string_view kDefaultBundleIdentifier = "com.tindrak.zandorix";
constexpr std::string_view kLowerProductWord = "zandorix";
constexpr std::string_view kProductWord = "Zandorix";
constexpr mode_t kPlistMode = 0644;

// Builds the result in one pass and never searches inserted text again, so a replacement may
// contain the searched word: "ab" to "cab" in "1ab2ab" gives "1cab2cab". The searched word must
// not be empty, because an empty one is found without moving forward and the loop would not end.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  for (;;) {
    const std::size_t hit = text.find(from, pos);
    if (hit == std::string::npos) break;
    out.append(text, pos, hit - pos);
    out.append(to);
    pos = hit + from.size();
  }
  out.append(text, pos, std::string::npos);
  text = std::move(out);
}

// The identifier goes into XML text: markup characters must not change the
// document.
std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Decodes one code point; false on an invalid sequence.
bool next_code_point(std::string_view s, std::size_t& i, char32_t& cp) {
  const auto c = static_cast<unsigned char>(s[i]);
  // The leading bits of the first byte give the sequence length; 0 marks a continuation byte or
  // another byte that cannot start a sequence.
  std::size_t len = c < 0x80           ? 1
                    : (c >> 5) == 0x6  ? 2
                    : (c >> 4) == 0xE  ? 3
                    : (c >> 3) == 0x1E ? 4
                                       : 0;
  if (len == 0 || i + len > s.size()) return false;
  // The mask keeps the payload bits of the first byte: 0x1F for two bytes, 0x0F for three, 0x07
  // for four. For C3 A9 this gives 3, and the loop then makes (3 << 6) | 0x29 = 0xE9.
  cp = len == 1 ? c : c & (0xFF >> (len + 1));
  for (std::size_t k = 1; k < len; ++k) {
    const auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return false;
    cp = (cp << 6) | (cc & 0x3F);
  }
  // Refuses forms longer than needed, values above the Unicode range and surrogates. The index has
  // not moved yet, so on failure the caller decides how far to skip.
  if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
      cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    return false;
  }
  i += len;
  return true;
}

// Inverse of the decoder above. U+20AC, for example, takes the three-byte branch and becomes E2 82
// AC.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool is_cased_letter(char32_t cp, locale_t loc) {
  return iswupper_l(static_cast<wint_t>(cp), loc) || iswlower_l(static_cast<wint_t>(cp), loc);
}

// Unicode lower case of a whole text, with the two mappings that are not one code
// point to one: U+0130 becomes "i" + U+0307, and a capital sigma that ends a word
// becomes the final form.
std::string unicode_lower(std::string_view text) {
  // Created once and kept for the life of the process. It is null when the system lacks this
  // locale; then only ASCII letters and U+0130 are lowered and other characters pass unchanged.
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  // The whole text is decoded first because the sigma rule looks at the neighbours on both sides.
  std::vector<char32_t> cps;
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t cp = 0;
    // A bad byte becomes U+FFFD and exactly one byte is skipped, so the loop moves on and valid
    // text after it still decodes.
    if (!next_code_point(text, i, cp)) {
      cp = 0xFFFD;
      ++i;
    }
    cps.push_back(cp);
  }
  std::string out;
  for (std::size_t k = 0; k < cps.size(); ++k) {
    const char32_t cp = cps[k];
    if (cp < 0x80) {
      // ASCII needs no locale, so this part gives the same result even when none could be created.
      out += static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp + 32 : cp);
      continue;
    }
    if (cp == 0x130) {
      out += "i\xCC\x87";
      continue;
    }
    if (cp == 0x3A3 && loc) {
      const bool before = k > 0 && is_cased_letter(cps[k - 1], loc);
      const bool after = k + 1 < cps.size() && is_cased_letter(cps[k + 1], loc);
      // The final form needs a cased letter directly before and none directly after. The last
      // letter of a capitalised Greek word therefore becomes U+03C2, while a sigma standing alone
      // becomes U+03C3.
      append_utf8(out, before && !after ? 0x3C2 : 0x3C3);
      continue;
    }
    append_utf8(out, loc ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), loc)) : cp);
  }
  return out;
}

// The flag is separate from the value because an active override may hold no identifier, which
// means "no bundle" and also stops the Info.plist lookup. The mutex guards both fields.
struct BundleOverride {
  std::mutex mutex;
  bool active = false;
  std::optional<std::string> identifier;
};

// Allocated once and never deleted, so it stays usable while other static objects are being
// destroyed at exit.
BundleOverride& bundle_override() {
  static auto* o = new BundleOverride;
  return *o;
}

// Works in one pass, so "&amp;lt;" becomes "&lt;" and is not decoded a second time. Unknown or
// malformed entities are copied as they stand.
std::string xml_unescape(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '&') {
      out += text[i];
      continue;
    }
    const std::size_t end = text.find(';', i);
    if (end == std::string_view::npos) {
      out += text.substr(i);
      break;
    }
    const std::string_view entity = text.substr(i + 1, end - i - 1);
    if (entity == "amp")
      out += '&';
    else if (entity == "lt")
      out += '<';
    else if (entity == "gt")
      out += '>';
    else if (entity == "quot")
      out += '"';
    else if (entity == "apos")
      out += '\'';
    else if (entity.starts_with('#')) {
      const bool hex = entity.size() > 1 && (entity[1] == 'x' || entity[1] == 'X');
      const std::string digits(entity.substr(hex ? 2 : 1));
      char* stop = nullptr;
      // For "&#x41;" the digits are "41", read in base 16, which gives "A". Trailing characters,
      // zero and values above 0x10FFFF keep the entity as text.
      const unsigned long cp = std::strtoul(digits.c_str(), &stop, hex ? 16 : 10);
      if (digits.empty() || *stop != '\0' || cp == 0 || cp > 0x10FFFF) {
        out += text.substr(i, end - i + 1);
      } else {
        append_utf8(out, static_cast<char32_t>(cp));
      }
    } else {
      out += text.substr(i, end - i + 1);
    }
    // Jumps to the semicolon; the loop's increment then steps past it.
    i = end;
  }
  return out;
}

// Stand-in for the main bundle: an executable in <bundle>.app/Contents/MacOS
// belongs to the bundle whose Contents/Info.plist names CFBundleIdentifier.
std::optional<std::string> bundle_identifier_from_info_plist() {
  char exe[4096];
  // readlink adds no terminating zero, so the path below is built from the returned length.
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return std::nullopt;
  std::string_view path(exe, static_cast<std::size_t>(n));
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view dir = path.substr(0, slash);
  if (!dir.ends_with("/Contents/MacOS")) return std::nullopt;
  // Cuts only "MacOS" and keeps the slash before it: "/A/X.app/Contents/MacOS" becomes
  // "/A/X.app/Contents/Info.plist".
  const std::string info =
      std::string(dir.substr(0, dir.size() - std::string_view("MacOS").size())) + "Info.plist";

  const macsys::UniqueFd fd(::open(info.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  // Info.plist files are small; more than this is not a bundle's.
  constexpr std::size_t kInfoPlistMax = 1 << 20;
  std::string xml;
  char buffer[8192];
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got <= 0 || xml.size() + static_cast<std::size_t>(got) > kInfoPlistMax) break;
    xml.append(buffer, static_cast<std::size_t>(got));
  }

  const std::size_t key = xml.find("<key>CFBundleIdentifier</key>");
  if (key == std::string::npos) return std::nullopt;
  const std::size_t open = xml.find("<string>", key);
  // The search starts one past the key just found, so it finds the following one. A string that
  // lies beyond that next key belongs to it, and the identifier then counts as absent.
  const std::size_t next_key = xml.find("<key>", key + 1);
  if (open == std::string::npos || (next_key != std::string::npos && open > next_key)) {
    return std::nullopt;
  }
  const std::size_t start = open + std::string_view("<string>").size();
  const std::size_t close = xml.find("</string>", start);
  if (close == std::string::npos) return std::nullopt;
  return xml_unescape(std::string_view(xml).substr(start, close - start));
}

}  // namespace

std::optional<std::string_view> get_embedded_file(std::string_view name) {
  for (const EmbeddedFile& file : embedded_files()) {
    if (file.name == name) return file.contents;
  }
  return std::nullopt;
}

// The override is copied out under the lock; the lock is released before the lookup, so file
// reading does not hold up the setters.
std::optional<std::string> main_bundle_identifier() {
  {
    auto& o = bundle_override();
    std::lock_guard lock(o.mutex);
    if (o.active) return o.identifier;
  }
  return bundle_identifier_from_info_plist();
}

// Passing no value is still an override: lookups then report no identifier until the reset below.
void set_main_bundle_identifier(std::optional<std::string> identifier) {
  auto& o = bundle_override();
  std::lock_guard lock(o.mutex);
  o.active = true;
  o.identifier = std::move(identifier);
}

void reset_main_bundle_identifier() {
  auto& o = bundle_override();
  std::lock_guard lock(o.mutex);
  o.active = false;
  o.identifier.reset();
}

std::string correct_app_name(std::string_view text) {
  std::string out(text);
  // The identifier goes first because it contains the lower-case product word; the next step would
  // change it and it would no longer match. Without a bundle identifier that next step still
  // applies: with the application name "Foo" the default's last part becomes "foo".
  if (auto identifier = main_bundle_identifier()) {
    replace_all(out, kDefaultBundleIdentifier, xml_escape(qem_common::lossy_utf8(*identifier)));
  }
  replace_all(out, kLowerProductWord, unicode_lower(qem_common::config::app_name()));
  replace_all(out, kProductWord, qem_common::config::app_name());
  return out;
}

qem_common::Result<void> write_file_atomically(const std::string& target,
                                               std::string_view contents) {
  // The temporary lies in the target's own directory, and the pid keeps two processes from using
  // the same name.
  const std::string temporary = target + ".tmp." + std::to_string(::getpid());
  auto written = macsys::write_file_atomically(target, temporary, contents, kPlistMode);
  if (written) return {};
  // A temporary of this pid can only be left over from an earlier run: it goes, so
  // the next attempt succeeds.
  if (written.error().step == macsys::AtomicWriteStep::Create) ::unlink(temporary.c_str());
  return std::unexpected(written.error().error);
}

std::string daemon_plist_path() {
  return "/Library/LaunchDaemons/com.tindrak." + qem_common::config::app_name() + "_service.plist";
}

std::string agent_plist_path() {
  return "/Library/LaunchAgents/com.tindrak." + qem_common::config::app_name() + "_server.plist";
}

// Gives back the first failure. The target paths follow the application name, just as the text
// inside the lists does.
qem_common::Result<void> write_plists() {
  const std::string daemon_target = daemon_plist_path();
  const std::string agent_target = agent_plist_path();

  auto prepare = [](std::string_view name) -> qem_common::Result<std::string> {
    auto contents = get_embedded_file(name);
    if (!contents) {
      return qem_common::make_error(qem_common::ErrorKind::NotFound,
                                    std::string(name) + " not found in embedded resources");
    }
    if (!qem_common::is_valid_utf8(*contents)) {
      return qem_common::make_error(qem_common::ErrorKind::InvalidData,
                                    "Failed to read " + std::string(name));
    }
    return correct_app_name(*contents);
  };
  // Both templates are ready before anything is written.
  auto daemon = prepare("daemon.plist");
  if (!daemon) return std::unexpected(daemon.error());
  auto agent = prepare("agent.plist");
  if (!agent) return std::unexpected(agent.error());

  // Each failure names the list it was writing.
  if (auto written = write_file_atomically(daemon_target, *daemon); !written) {
    return std::unexpected(written.error().context(daemon_target + ": "));
  }
  // The two writes are separate steps: when this one fails, the daemon list written above stays in
  // place.
  if (auto written = write_file_atomically(agent_target, *agent); !written) {
    return std::unexpected(written.error().context(agent_target + ": "));
  }
  ZLOG_INFO(kLogTarget, "[write-plists] Wrote daemon and agent plists");
  return {};
}

}  // namespace libzandorix::platform::macos
