/*
 * Checks that an update bundle is accepted only when its contents match a signed manifest. The
 * fixture builds a bundle, has a Python script sign it with a new key and verifies it with the
 * matching public key; the tests then alter the bundle, the key or the installed checker and
 * compare the error. The last part covers the macOS variant by replacing the process runner with
 * one that records the codesign call and returns a prepared answer, so no such tool is needed.
 */
#include <sodium.h>

#include <filesystem>
#include <fstream>

#include "fixture.hpp"
#include "libzandorix/platform/macos/code_signature.hpp"
#include "macsys/process_runner.hpp"
#include "peer_process.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace libzandorix::platform::macos;
using test_support::read_file;
using test_support::TempDir;

// The two halves go different ways: the raw public key to the checker under test, the seed as hex
// text to the Python signer.
struct KeyPair {
  std::array<std::uint8_t, 32> public_key{};
  std::string seed_hex;
};

KeyPair make_keys() {
  // sodium_init returns 0 the first time and 1 when the library is already set up, which happens
  // here because keys are made repeatedly; only a negative value is a failure.
  EXPECT_GE(sodium_init(), 0);
  KeyPair k;
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_keypair(k.public_key.data(), sk);
  unsigned char seed[crypto_sign_SEEDBYTES];
  // libsodium's secret key holds the 32-byte seed followed by the public key, while the signer
  // takes the seed alone.
  crypto_sign_ed25519_sk_to_seed(seed, sk);
  // Two digits per byte plus the terminating zero: 65 characters for a 32-byte seed.
  char hex[2 * crypto_sign_SEEDBYTES + 1];
  sodium_bin2hex(hex, sizeof hex, seed, sizeof seed);
  k.seed_hex = hex;
  sodium_memzero(sk, sizeof sk);
  return k;
}

// A bundle with a framework's version links, signed by the release step's signer
// (tests/unit/updater/sign_bundle.py, PyNaCl and hashlib).
class CodeSignatureTest : public ::testing::Test {
 protected:
  // Signing comes last, since anything written afterwards would count as tampering. The tamper
  // test calls this again for each case, so it must work repeatedly on the same fixture object.
  void SetUp() override {
    keys_ = make_keys();
    app_ = dir_.str("Zandorix.app");
    const std::string fw = app_ + "/Contents/Frameworks/Kit.framework";
    fs::create_directories(app_ + "/Contents/MacOS");
    fs::create_directories(fw + "/Versions/A");
    test_support::write_file(app_ + "/Contents/Info.plist", "<plist/>");
    // Large enough that the tamper test can change a byte at offset 123,456 without changing the
    // file's length.
    test_support::write_file(app_ + "/Contents/MacOS/Zandorix", std::string(200'000, 'x'));
    test_support::write_file(app_ + "/Contents/MacOS/service", "service");
    test_support::write_file(fw + "/Versions/A/Kit", "lib");
    fs::create_symlink("A", fw + "/Versions/Current");
    fs::create_symlink("Versions/Current/Kit", fw + "/Kit");
    sign(keys_.seed_hex);
  }

  void sign(const std::string& seed_hex) {
    const auto r = peer::run({"/usr/bin/python3",
                              std::string(ZANDORIX_SOURCE_DIR) + "/tests/unit/updater/sign_bundle.py",
                              app_, seed_hex});
    ASSERT_EQ(r.status, 0) << r.err;
  }

  // Builds the checker at each call, so it uses the current key even after SetUp has replaced it.
  std::string verify() const {
    const ManifestSignatureChecker checker(keys_.public_key);
    auto r = checker.verify(app_);
    return r ? "ok" : r.error().message;
  }

  TempDir dir_;
  KeyPair keys_;
  std::string app_;
};

TEST_F(CodeSignatureTest, SignedBundle_Passes) { EXPECT_EQ(verify(), "ok"); }

// The manifest computed here must equal, byte for byte, the one the Python signer stored in the
// bundle, so the two implementations have to agree on order, format and hashes.
TEST_F(CodeSignatureTest, ManifestMatchesTheIndependentSigner) {
  auto manifest = bundle_manifest(app_);
  ASSERT_TRUE(manifest) << manifest.error().message;
  EXPECT_EQ(*manifest, read_file(app_ + "/" + kManifestPath));
  // Both sides could agree while leaving links out, so the presence of a link entry is checked
  // separately.
  EXPECT_NE(manifest->find("link "), std::string::npos);
}

TEST_F(CodeSignatureTest, TamperedBundles_Refused) {
  // The expected text is only a prefix: messages that go on after the colon and blank are not
  // compared to their end.
  struct Case {
    const char* name;
    std::function<void(const std::string&)> change;
    std::string want;
  };
  const std::string pre = "[root-update] ";
  const std::vector<Case> cases = {
      {"one changed byte",
       [](const std::string& a) {
         // Opening for reading and writing keeps the contents; writing alone would truncate the
         // file. The stream closes when the lambda returns, so the byte is on file before the
         // check runs.
         std::fstream f(a + "/Contents/MacOS/Zandorix", std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(123'456);
         f.put('y');
       },
       pre + "file changed in update bundle: Contents/MacOS/Zandorix"},
      {"an added file",
       [](const std::string& a) { test_support::write_file(a + "/Contents/MacOS/helper", "run me"); },
       pre + "file not named in update bundle manifest: Contents/MacOS/helper"},
      {"an added file in the signature folder",
       [](const std::string& a) { test_support::write_file(a + "/Contents/_CodeSignature/x", ""); },
       pre + "file not named in update bundle manifest: Contents/_CodeSignature/x"},
      {"a removed file", [](const std::string& a) { fs::remove(a + "/Contents/MacOS/service"); },
       pre + "file missing from update bundle: Contents/MacOS/service"},
      {"a retargeted link",
       [](const std::string& a) {
         // Current now names "B", which does not exist. The answer is still "file changed", so the
         // link's own target is compared with the manifest.
         const std::string l = a + "/Contents/Frameworks/Kit.framework/Versions/Current";
         fs::remove(l);
         fs::create_symlink("B", l);
       },
       pre + "file changed in update bundle: Contents/Frameworks/Kit.framework/Versions/Current"},
      {"a file replaced by a link",
       [](const std::string& a) {
         fs::remove(a + "/Contents/MacOS/service");
         fs::create_symlink("Zandorix", a + "/Contents/MacOS/service");
       },
       pre + "file changed in update bundle: Contents/MacOS/service"},
      {"an edited manifest",
       [](const std::string& a) {
         // The added line names a file that is not in the bundle, yet the expected error is about
         // the signature and not a missing file: the signature is judged before the entries are.
         const std::string m = a + "/" + kManifestPath;
         test_support::write_file(m, read_file(m) + "file " + std::string(64, '0') + " zz\n");
       },
       pre + "update bundle signature is not valid: "},
      {"a missing signature",
       [](const std::string& a) { fs::remove(a + "/" + kManifestSignaturePath); },
       pre + "update bundle is not signed: "},
      {"a missing manifest", [](const std::string& a) { fs::remove(a + "/" + kManifestPath); },
       pre + "update bundle is not signed: "},
      {"a truncated signature",
       [](const std::string& a) {
         const std::string s = a + "/" + kManifestSignaturePath;
         // An Ed25519 signature has 64 bytes; this keeps the first 63.
         test_support::write_file(s, read_file(s).substr(0, 63));
       },
       pre + "update bundle signature is not valid: "},
      {"a signature that is a link",
       [](const std::string& a) {
         // The genuine signature is moved, not altered, and a link takes its place. The expected
         // error concerns the file type and not the signature's validity.
         const std::string s = a + "/" + kManifestSignaturePath;
         fs::rename(s, a + "/sig");
         fs::create_symlink("../../sig", s);
       },
       pre + "not a regular file in update bundle: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The old bundle has to go first: SetUp builds at the same path, and creating a link fails
    // where one already exists.
    fs::remove_all(app_);
    SetUp();  // a freshly signed bundle in a new folder
    c.change(app_);
    const std::string got = verify();
    EXPECT_TRUE(got.starts_with(c.want)) << got;
  }
}

// Bundle and signature are intact here and only the key differs, which gives the same message as a
// damaged signature.
TEST_F(CodeSignatureTest, WrongKey_Refused) {
  const auto other = make_keys();
  const ManifestSignatureChecker checker(other.public_key);
  auto r = checker.verify(app_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "[root-update] update bundle signature is not valid: " + app_);
}

// A 32-byte key takes 44 base64 characters, and the libsodium length macro adds room for the
// terminating zero. Among the bad inputs, "AAAA" is valid base64 but decodes to only 3 bytes, so
// the decoded length matters as well as the alphabet.
TEST_F(CodeSignatureTest, KeyFromBase64) {
  char b64[sodium_base64_ENCODED_LEN(32, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(b64, sizeof b64, keys_.public_key.data(), 32, sodium_base64_VARIANT_ORIGINAL);
  auto checker = ManifestSignatureChecker::from_base64(b64);
  ASSERT_TRUE(checker);
  EXPECT_TRUE(checker->verify(app_));
  for (const char* bad : {"", "AAAA", "not base64 at all, not base64 at all, not!!=",
                          "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"})
    EXPECT_FALSE(ManifestSignatureChecker::from_base64(bad)) << bad;
}

TEST_F(CodeSignatureTest, BuildWithoutARealKey_RefusesEveryBundle) {
  // The placeholder key of a development build verifies no signature at all.
  auto r = system_bundle_signature_checker().verify(app_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "[root-update] update bundle signature is not valid: " + app_);
}

// The inner block bounds the replacement: while the guard lives, the fixture's checker answers and
// accepts the bundle; once it is gone, the same bundle is refused again. The checker is declared
// outside the block so that it outlives the guard.
TEST_F(CodeSignatureTest, InstalledChecker_IsTheOneCalled) {
  const ManifestSignatureChecker checker(keys_.public_key);
  {
    const ScopedBundleSignatureChecker guard(checker);
    EXPECT_TRUE(verify_bundle_signature(app_));
  }
  EXPECT_FALSE(verify_bundle_signature(app_));
}

// The macOS form: what it asks codesign, and how it reads the answer.
class RecordingRunner : public macsys::ProcessRunner {
 public:
  // Starts no process: it stores the request and returns the current status with a fixed text. The
  // interface makes this method const, hence the mutable list.
  macsys::Result<macsys::ProcessOutput> run(const macsys::ProcessRequest& r) const override {
    calls.push_back(r);
    return macsys::ProcessOutput{status, "", "a sealed resource is missing or invalid\n"};
  }
  mutable std::vector<macsys::ProcessRequest> calls;
  int status = 0;
};

// The bundle path need not exist, as the runner only records it. Each argument is its own list
// element, so the quotes around the team name belong to the requirement text and are not shell
// quoting.
TEST(CodesignCheckerTest, DeepStrictVerificationWithTheTeamRequirement) {
  RecordingRunner runner;
  const macsys::ScopedProcessRunner guard(runner);
  const CodesignChecker checker("AB12CD34EF");
  EXPECT_TRUE(checker.verify("/tmp/u/Zandorix.app"));
  ASSERT_EQ(runner.calls.size(), 1u);
  EXPECT_EQ(runner.calls[0].path, "/usr/bin/codesign");
  EXPECT_EQ(runner.calls[0].args,
            (std::vector<std::string>{
                "--verify", "--deep", "--strict",
                "-R=anchor apple generic and certificate leaf[subject.OU] = \"AB12CD34EF\"",
                "/tmp/u/Zandorix.app"}));
  // The same checker is asked again with a failing status. The message must carry the path, the
  // status and the tool's text, without the newline that ends it in the runner's answer.
  runner.status = 1;
  auto r = checker.verify("/tmp/u/Zandorix.app");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "[root-update] code signature of /tmp/u/Zandorix.app is not valid (exit status: 1): "
            "a sealed resource is missing or invalid");
}

}  // namespace
