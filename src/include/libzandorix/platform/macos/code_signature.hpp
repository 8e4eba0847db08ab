#pragma once

// The code signature of a staged update bundle, checked before anything of it is
// installed or run. On macOS the bundle must pass `codesign --verify --deep
// --strict` with a designated requirement on the maker's team identifier. Linux has
// no code signing, so its stand-in checks a detached Ed25519 signature over a
// manifest of the bundle: Contents/_CodeSignature/manifest names every file and
// link below the bundle with its SHA-256, Contents/_CodeSignature/manifest.sig
// holds the 64-byte signature of the manifest's bytes. A file the manifest does
// not name, a named file that is missing or changed, or a bad signature refuses the
// bundle.
//
// Manifest lines, sorted by path (byte order), each ending in a line feed:
//   "file " + hex SHA-256 of the contents + " " + path
//   "link " + hex SHA-256 of the link text + " " + path
// where path is relative to the bundle, "/"-separated, without the two manifest
// files themselves. Directories are not listed.
//
// Callers go through verify_bundle_signature(); tests install a checker of their
// own (their own key) with ScopedBundleSignatureChecker.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "qem_common/error.hpp"

namespace libzandorix::platform::macos {

inline constexpr const char* kCodesignPath = "/usr/bin/codesign";
inline constexpr const char* kManifestPath = "Contents/_CodeSignature/manifest";
inline constexpr const char* kManifestSignaturePath = "Contents/_CodeSignature/manifest.sig";
// Largest manifest read, in bytes.
inline constexpr std::size_t kMaxManifestBytes = 16u << 20;

class BundleSignatureChecker {
 public:
  virtual ~BundleSignatureChecker() = default;
  // Success when the bundle at `bundle_path` carries a valid signature of the
  // maker; else the reason, naming the bundle or the offending file.
  virtual qem_common::Result<void> verify(const std::string& bundle_path) const = 0;
};

// The macOS form: codesign with the requirement
// anchor apple generic and certificate leaf[subject.OU] = "<team id>".
class CodesignChecker final : public BundleSignatureChecker {
 public:
  explicit CodesignChecker(std::string team_id);
  qem_common::Result<void> verify(const std::string& bundle_path) const override;
  std::string requirement() const;

 private:
  std::string team_id_;
};

// The Linux stand-in: the manifest signature under `public_key`.
class ManifestSignatureChecker final : public BundleSignatureChecker {
 public:
  explicit ManifestSignatureChecker(const std::array<std::uint8_t, 32>& public_key);
  // The key as standard Base64 (44 characters); an error for any other text.
  static qem_common::Result<ManifestSignatureChecker> from_base64(std::string_view key);
  qem_common::Result<void> verify(const std::string& bundle_path) const override;

 private:
  std::array<std::uint8_t, 32> public_key_;
};

// The manifest of the tree at `bundle_path`, as the stand-in expects it (what a
// signing step signs). Errors as for the check (unsupported entries, unreadable
// files, names with a line break).
qem_common::Result<std::string> bundle_manifest(const std::string& bundle_path);

// The platform's checker with the build's settings (team identifier, public key).
const BundleSignatureChecker& system_bundle_signature_checker();
// The checker in force: the system's unless a test installed another.
const BundleSignatureChecker& bundle_signature_checker();
// Installs `checker` (not owned; it must outlive its use), or the system's again
// for nullptr. Returns the one installed before.
const BundleSignatureChecker* set_bundle_signature_checker(const BundleSignatureChecker* checker);

class ScopedBundleSignatureChecker {
 public:
  explicit ScopedBundleSignatureChecker(const BundleSignatureChecker& checker)
      : previous_(set_bundle_signature_checker(&checker)) {}
  ~ScopedBundleSignatureChecker() { set_bundle_signature_checker(previous_); }
  ScopedBundleSignatureChecker(const ScopedBundleSignatureChecker&) = delete;
  ScopedBundleSignatureChecker& operator=(const ScopedBundleSignatureChecker&) = delete;

 private:
  const BundleSignatureChecker* previous_;
};

// The one check the update calls: bundle_signature_checker().verify(bundle_path).
qem_common::Result<void> verify_bundle_signature(const std::string& bundle_path);

}  // namespace libzandorix::platform::macos
