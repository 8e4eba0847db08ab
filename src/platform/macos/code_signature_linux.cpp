// The Linux stand-in of the bundle's code signature: an Ed25519 signature over a
// manifest of the bundle (format in code_signature.hpp).

#include <fcntl.h>
#include <fmt/format.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <vector>

#include "libzandorix/platform/macos/code_signature.hpp"
#include "macsys/os_error.hpp"
#include "macsys/unique_fd.hpp"
#include "zandorix/build_settings.hpp"

#include <dirent.h>
#include <limits.h>

namespace libzandorix::platform::macos {

namespace {

using qem_common::Result;

constexpr std::size_t kHashChunkBytes = 64 * 1024;
// A SHA-256 digest is 32 bytes, written as two hex digits each.
constexpr std::size_t kHexHashChars = 64;

// Keeps the kind of the system error, so a failed read stays distinct from the InvalidData that
// refused reports.
std::unexpected<qem_common::Error> os_error_at(const std::string& path, int err) {
  return qem_common::make_error(
      macsys::os_error_kind(err),
      fmt::format("[root-update] cannot read {}: {}", path, macsys::os_error_text(err)));
}

std::unexpected<qem_common::Error> refused(std::string text) {
  return qem_common::make_error(qem_common::ErrorKind::InvalidData,
                                "[root-update] " + std::move(text));
}

// Writes the high half of each byte first: 0xA7 becomes "a7". The digits must stay lowercase,
// because parse accepts no others and verify compares hashes as text.
std::string hex(const unsigned char* bytes, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 0xF];
  }
  return out;
}

// Opens a regular file without following a link at its path.
// The descriptor is the caller's to close.
Result<int> open_regular(const std::string& path) {
  macsys::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  // With O_NOFOLLOW, a link as the last path component makes open fail with ELOOP. That says
  // something about the bundle, not about reading it, hence a refusal.
  if (fd.get() < 0 && errno == ELOOP)
    return refused("not a regular file in update bundle: " + path);
  if (fd.get() < 0) return os_error_at(path, errno);
  struct stat st {};
  // The type is checked on the descriptor, so it is the type of the very file that will be read.
  // O_NONBLOCK keeps the open from waiting on a FIFO before this check can refuse it.
  if (::fstat(fd.get(), &st) != 0) return os_error_at(path, errno);
  if (!S_ISREG(st.st_mode)) return refused("not a regular file in update bundle: " + path);
  // Until this release the UniqueFd closes the descriptor on each error return.
  return fd.release();
}

// Hashes in chunks, so memory use does not grow with the file. An empty file is valid and gives
// the digest of no bytes.
Result<std::string> sha256_of_file(const std::string& path) {
  auto opened = open_regular(path);
  if (!opened) return std::unexpected(opened.error());
  const macsys::UniqueFd fd(*opened);
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  std::vector<unsigned char> buf(kHashChunkBytes);
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error_at(path, errno);
    }
    if (n == 0) break;
    crypto_hash_sha256_update(&state, buf.data(), static_cast<unsigned long long>(n));
  }
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&state, digest);
  return hex(digest, sizeof digest);
}

// Reads the whole file but refuses it once it exceeds `limit`. A file of exactly `limit` bytes is
// accepted: with a limit of 64, 64 bytes pass and 65 are refused.
Result<std::string> read_small_file(const std::string& path, std::size_t limit) {
  auto opened = open_regular(path);
  if (!opened) return std::unexpected(opened.error());
  const macsys::UniqueFd fd(*opened);
  std::string out;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error_at(path, errno);
    }
    if (n == 0) break;
    // Checked before the append, so `out` never grows past the limit even if the file grows while
    // it is read.
    if (out.size() + static_cast<std::size_t>(n) > limit)
      return refused("file too large in update bundle: " + path);
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// What the manifest records about one path. For a link the hash covers the target text, so
// pointing it elsewhere changes the entry.
struct Entry {
  std::string kind;  // "file" or "link"
  std::string hash;  // hex SHA-256
};

// Every file and link below `root`, by relative path, without following links.
Result<void> collect(const std::string& root, const std::string& rel,
                     std::map<std::string, Entry>& out) {
  // `rel` is empty for the bundle itself and has no leading slash below it, so the map keys look
  // like "Contents/Info.plist" wherever the bundle lies.
  const std::string dir_path = rel.empty() ? root : root + "/" + rel;
  DIR* dir = ::opendir(dir_path.c_str());
  if (dir == nullptr) return os_error_at(dir_path, errno);
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(dir);
    if (e == nullptr) break;
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  // Kept before closedir can change it; a non-zero value means the listing broke off and would
  // lack names.
  const int err = errno;
  ::closedir(dir);
  if (err != 0) return os_error_at(dir_path, err);

  for (const auto& name : names) {
    const std::string child_rel = rel.empty() ? name : rel + "/" + name;
    // The manifest holds one entry per line, so a line break inside a name would split its entry
    // in two.
    if (child_rel.find_first_of("\n\r") != std::string::npos)
      return refused("unsupported file name in update bundle: " + child_rel);
    // The signature covers the manifest, so neither file can be listed in it. The whole relative
    // path is compared; a file of the same name in another directory is still collected.
    if (child_rel == kManifestPath || child_rel == kManifestSignaturePath) continue;
    const std::string path = root + "/" + child_rel;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return os_error_at(path, errno);
    if (S_ISDIR(st.st_mode)) {
      if (auto r = collect(root, child_rel, out); !r) return r;
    } else if (S_ISREG(st.st_mode)) {
      auto h = sha256_of_file(path);
      if (!h) return std::unexpected(h.error());
      out[child_rel] = Entry{"file", std::move(*h)};
    } else if (S_ISLNK(st.st_mode)) {
      std::vector<char> buf(PATH_MAX + 1);
      const ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
      if (n < 0) return os_error_at(path, errno);
      unsigned char digest[crypto_hash_sha256_BYTES];
      // The link's text is hashed, not the file it leads to. readlink adds no terminating zero, so
      // the length comes from `n`.
      crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(buf.data()),
                         static_cast<unsigned long long>(n));
      out[child_rel] = Entry{"link", hex(digest, sizeof digest)};
    } else {
      return refused("unsupported file in update bundle: " + path);
    }
  }
  return {};
}

// std::map iterates in ascending path order, so equal entries always render to the same text,
// whatever order the directories were read in. Each line is the kind, the hash and the path, and
// parse expects exactly this layout.
std::string render(const std::map<std::string, Entry>& entries) {
  std::string text;
  for (const auto& [path, e] : entries) text += e.kind + " " + e.hash + " " + path + "\n";
  return text;
}

// The signed manifest's entries; malformed text refuses the bundle.
Result<std::map<std::string, Entry>> parse(std::string_view text) {
  std::map<std::string, Entry> entries;
  std::string previous;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    // Each line needs its newline, the last one included, so a text cut off in the middle of a
    // line is refused.
    if (nl == std::string_view::npos) return refused("update bundle manifest is malformed");
    const std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl + 1);
    // The kind and its space fill offsets 0 to 4, the hash 5 to 68 and a space 69, so the path
    // starts at 70. A line of 70 characters or fewer has no path and is refused.
    constexpr std::size_t kPathAt = 5 + kHexHashChars + 1;
    if (line.size() <= kPathAt || (!line.starts_with("file ") && !line.starts_with("link ")) ||
        line[kPathAt - 1] != ' ')
      return refused("update bundle manifest is malformed");
    const std::string hash(line.substr(5, kHexHashChars));
    if (!std::all_of(hash.begin(), hash.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
      return refused("update bundle manifest is malformed");
    std::string path(line.substr(kPathAt));
    // Paths must strictly ascend, as render writes them. "b" followed by "a" is refused, and so is
    // "a" twice, which means the emplace below never meets an existing key.
    if (!previous.empty() && path <= previous)
      return refused("update bundle manifest is malformed");
    previous = path;
    entries.emplace(std::move(path), Entry{std::string(line.substr(0, 4)), hash});
  }
  return entries;
}

}  // namespace

ManifestSignatureChecker::ManifestSignatureChecker(const std::array<std::uint8_t, 32>& public_key)
    : public_key_(public_key) {}

Result<ManifestSignatureChecker> ManifestSignatureChecker::from_base64(std::string_view key) {
  std::array<std::uint8_t, 32> bytes{};
  std::size_t len = 0;
  // 32 bytes take 44 Base64 characters, the last one padding. The length alone is not enough: 44
  // characters with two padding signs decode to 31 bytes, which the comparison of `len` refuses.
  if (key.size() != 44 ||
      sodium_base642bin(bytes.data(), bytes.size(), key.data(), key.size(), nullptr, &len,
                        nullptr, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      len != bytes.size())
    return qem_common::make_error(qem_common::ErrorKind::InvalidInput,
                                  "update signing key is not 32 bytes of Base64");
  return ManifestSignatureChecker(bytes);
}

// Produces the text to be signed. It uses the same collect as verify, so both agree on what
// belongs to a bundle, and the result does not depend on whether the bundle already carries a
// manifest or signature.
Result<std::string> bundle_manifest(const std::string& bundle_path) {
  std::map<std::string, Entry> entries;
  if (auto r = collect(bundle_path, "", entries); !r) return std::unexpected(r.error());
  return render(entries);
}

// Checks the signature over the manifest's raw bytes first, and only then parses it and compares
// it with the files on disk. Keep that order: parse and the comparison then work only on text the
// key has signed.
Result<void> ManifestSignatureChecker::verify(const std::string& bundle_path) const {
  // sodium_init returns 1 when the library is already initialised, so only a negative value is a
  // failure.
  if (sodium_init() < 0) return refused("cannot check the code signature: no crypto library");
  const std::string manifest_path = bundle_path + "/" + kManifestPath;
  const std::string signature_path = bundle_path + "/" + kManifestSignaturePath;
  struct stat st {};
  // Tests only that both paths exist, to give an unsigned bundle its own message; read_small_file
  // checks what they are.
  if (::lstat(signature_path.c_str(), &st) != 0 || ::lstat(manifest_path.c_str(), &st) != 0)
    return refused("update bundle is not signed: " + bundle_path);
  auto signature = read_small_file(signature_path, crypto_sign_BYTES);
  if (!signature) return std::unexpected(signature.error());
  auto manifest = read_small_file(manifest_path, kMaxManifestBytes);
  if (!manifest) return std::unexpected(manifest.error());
  // The size must be tested first, because the verify call reads crypto_sign_BYTES bytes whatever
  // the string holds. A longer file was already refused while reading.
  if (signature->size() != crypto_sign_BYTES ||
      crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature->data()),
                                  reinterpret_cast<const unsigned char*>(manifest->data()),
                                  manifest->size(), public_key_.data()) != 0)
    return refused("update bundle signature is not valid: " + bundle_path);

  auto signed_entries = parse(*manifest);
  if (!signed_entries) return std::unexpected(signed_entries.error());
  std::map<std::string, Entry> actual;
  if (auto r = collect(bundle_path, "", actual); !r) return r;
  // This pass finds added and changed entries; a file replaced by a link differs in kind even
  // before the hash is looked at.
  for (const auto& [path, e] : actual) {
    const auto it = signed_entries->find(path);
    if (it == signed_entries->end())
      return refused("file not named in update bundle manifest: " + path);
    if (it->second.kind != e.kind || it->second.hash != e.hash)
      return refused("file changed in update bundle: " + path);
  }
  // The opposite direction is needed too: a deleted file is absent from `actual`, so the loop
  // above never looks it up.
  for (const auto& [path, e] : *signed_entries) {
    if (!actual.contains(path)) return refused("file missing from update bundle: " + path);
  }
  return {};
}

const BundleSignatureChecker& system_bundle_signature_checker() {
  // A key that is not Base64 cannot come from the build (CMake checks it); should
  // it, the all-zero key stands in, under which no signature verifies.
  static const auto* checker = [] {
    // The key is decoded on the first call only; the checker is never freed, so references to it
    // stay valid until the process ends.
    auto made = ManifestSignatureChecker::from_base64(zandorix::build::kUpdateSigningKey);
    return made ? new ManifestSignatureChecker(*made)
                : new ManifestSignatureChecker(std::array<std::uint8_t, 32>{});
  }();
  return *checker;
}

}  // namespace libzandorix::platform::macos
