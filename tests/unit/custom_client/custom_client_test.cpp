// The signed custom-client configuration, with fixtures signed by independent
// signers: PyNaCl and openssl.

#include "libzandorix/common/custom_client.hpp"

#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>

#include <functional>

#include "identity_support.hpp"
#include "qem_common/config/config.hpp"
#include "qem_common/config/identity.hpp"
#include "qem_common/log.hpp"
#include "qem_common/password_security/password_security.hpp"

namespace {

namespace common = libzandorix::common;
namespace config = qem_common::config;
namespace ps = qem_common::password_security;
using identity_support::ProgramResult;
using identity_support::TempDir;
using qem_common::log::Capture;

// Strips line ends from the back only. The Base64 taken from the oracle has to be free of them,
// since a line break makes the decoder refuse the text.
std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// The message travels as the program's input and not as an argument, so that it can hold any
// bytes, such as the invalid UTF-8 of one refusal case.
ProgramResult oracle(const std::vector<std::string>& args, const std::string& input = {}) {
  std::vector<std::string> argv = {
      "/usr/bin/python3", std::string(ZANDORIX_SOURCE_DIR) + "/tests/unit/identity/oracle.py"};
  argv.insert(argv.end(), args.begin(), args.end());
  return identity_support::run_program(argv, input);
}

// A signer whose key the test makes: PyNaCl signs with it.
struct NaclSigner {
  std::string seed_hex;
  std::string public_key;  // standard Base64

  // Makes a fresh 32-byte seed, handed over as 64 hex digits, and has the oracle derive the public
  // key from it, so two signers do not share a key. Failures are reported with EXPECT because the
  // ASSERT macros return from the function, which a constructor, or sign with its string result,
  // does not allow.
  NaclSigner() {
    unsigned char seed[32];
    randombytes_buf(seed, sizeof seed);
    seed_hex = identity_support::to_hex(std::string_view(reinterpret_cast<char*>(seed), 32));
    auto r = oracle({"public", seed_hex});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    public_key = trimmed(r.out);
  }
  // Base64 of the combined signed message.
  std::string sign(const std::string& message) const {
    auto r = oracle({"sign", seed_hex}, message);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return trimmed(r.out);
  }
};

// The settings maps, identity state and app name are shared by the whole process. Tests with
// several cases call this before each one too, so that entries of an earlier case cannot pass for
// results of the next.
void reset_maps() {
  config::test_hooks::reset_config_state();
  config::test_hooks::reset_identity_state();
  common::DEFAULT_DISPLAY_SETTINGS().replace({});
  common::OVERRIDE_DISPLAY_SETTINGS().replace({});
  config::set_app_name("Zandorix");
}

class CustomClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!identity_support::python_has("nacl")) GTEST_SKIP() << "PyNaCl is not installed";
    reset_maps();
  }
  void TearDown() override { reset_maps(); }

  // Signs with the fixture's key and passes the matching public key, so the signature check
  // succeeds and a test sees only the effect of the JSON.
  void apply(const std::string& json) { common::read_custom_client(signer_.sign(json), key()); }
  const std::string& key() const { return signer_.public_key; }

  // Every settings map, by name, for tests that check where entries went.
  static std::map<std::string, config::OptionMap> all_maps() {
    // Tests compare this whole map of maps, so an entry that lands in a wrong place fails just as
    // a missing one does. The names here are the ones the routing table uses.
    return {
        {"DEFAULT_DISPLAY", common::DEFAULT_DISPLAY_SETTINGS().snapshot()},
        {"DEFAULT_LOCAL", config::DEFAULT_LOCAL_SETTINGS().snapshot()},
        {"DEFAULT", config::DEFAULT_SETTINGS().snapshot()},
        {"OVERRIDE_DISPLAY", common::OVERRIDE_DISPLAY_SETTINGS().snapshot()},
        {"OVERRIDE_LOCAL", config::OVERRIDE_LOCAL_SETTINGS().snapshot()},
        {"OVERRIDE", config::OVERRIDE_SETTINGS().snapshot()},
        {"BUILTIN", config::BUILTIN_SETTINGS().snapshot()},
        {"PRESET", config::CLIENT_PRESET_SETTINGS().snapshot()},
    };
  }

  NaclSigner signer_;
};

// One document takes four ways: the name is set, theme goes to the local defaults, allow-websocket
// to the overrides, and password and salt come back as the preset pair.
TEST_F(CustomClientTest, GoodFileAppliesNameSettingsAndPresets) {
  apply(R"({"app-name":"Acme Remote","default-settings":{"theme":"dark"},)"
        R"("override-settings":{"allow-websocket":"Y"},"password":"pp","salt":"ps"})");
  EXPECT_EQ(config::app_name(), "Acme Remote");
  EXPECT_EQ(config::DEFAULT_LOCAL_SETTINGS().get("theme"), "dark");
  EXPECT_EQ(config::OVERRIDE_SETTINGS().get("allow-websocket"), "Y");
  EXPECT_EQ(config::Config::get_preset_password(),
            std::make_pair(std::string("pp"), std::string("ps")));
  // The paths follow the new name.
  EXPECT_EQ(config::paths::ipc_dir(501, ""), "/tmp/Acme Remote-501");
}

// A second, unrelated signer: openssl's Ed25519 over the raw message.
TEST_F(CustomClientTest, OpensslSignedFileIsAccepted) {
  TempDir dir;
  const auto pem = (dir.path() / "key.pem").string();
  const auto msg = (dir.path() / "msg").string();
  const auto sig = (dir.path() / "sig").string();
  const auto pub = (dir.path() / "pub.der").string();
  const std::string message = R"({"app-name":"Signed Elsewhere","x-preset":"1"})";
  identity_support::write_file(msg, message);
  // The order matters: the key must exist before it can sign or have its public half exported.
  // With -rawin openssl takes the message itself and not a digest of it.
  for (const auto& argv : std::vector<std::vector<std::string>>{
           {"/usr/bin/openssl", "genpkey", "-algorithm", "ed25519", "-out", pem},
           {"/usr/bin/openssl", "pkeyutl", "-sign", "-rawin", "-inkey", pem, "-in", msg, "-out",
            sig},
           {"/usr/bin/openssl", "pkey", "-in", pem, "-pubout", "-outform", "DER", "-out", pub}}) {
    auto r = identity_support::run_program(argv);
    if (r.exit_code != 0) GTEST_SKIP() << "openssl cannot sign with Ed25519: " << r.err;
  }
  const std::string signature = identity_support::read_file(sig);
  const std::string der = identity_support::read_file(pub);
  ASSERT_EQ(signature.size(), 64u);
  ASSERT_GE(der.size(), 32u);
  // The DER form of an Ed25519 public key is a short header followed by the 32 raw key bytes, so
  // the last 32 bytes are the key that the reader expects in Base64.
  const std::string public_key = ps::base64_encode(der.substr(der.size() - 32));
  // The combined form is the 64-byte signature followed directly by the message.
  common::read_custom_client(ps::base64_encode(signature + message), public_key);
  EXPECT_EQ(config::app_name(), "Signed Elsewhere");
  EXPECT_EQ(config::CLIENT_PRESET_SETTINGS().get("x-preset"), "1");

  // The same file is refused under the PyNaCl test key.
  reset_maps();
  // The accepted run set the name to "Signed Elsewhere"; without the reset just before, the check
  // for the default name below would fail even though the file was refused.
  Capture log;
  common::read_custom_client(ps::base64_encode(signature + message), key());
  EXPECT_TRUE(log.contains("Failed to dec custom client config"));
  EXPECT_EQ(config::app_name(), "Zandorix");
}

// One input that must be refused. The text is a function because it is signed with the fixture's
// signer, whose key is known only at run time; error is the full log message and not a part of it.
struct Refusal {
  const char* what;
  std::function<std::string(const NaclSigner&)> text;
  std::string key_override;  // empty: the signer's key
  std::string error;
};

// The cases follow the steps of the reader: Base64 text, public key, signature, JSON. Each case is
// good up to the step it aims at, so the message tells which step refused it. For example, 63
// bytes of valid Base64 pass the first step but are one byte short of a signature, and a signed
// array passes the signature check and fails only as configuration.
TEST_F(CustomClientTest, EachFailureLogsItsStepAndChangesNothing) {
  const std::string good = R"({"app-name":"Changed","password":"p"})";
  const Refusal cases[] = {
      {"not Base64", [](const NaclSigner&) { return std::string("not base64!"); }, "",
       "Failed to decode custom client config"},
      {"Base64 without its fill",
       [&](const NaclSigner& s) {
         // The signed message is 64 + 37 = 101 bytes, which leaves two bytes over after 33 groups
         // of three. Its Base64 therefore ends in one "=", and removing that makes the text differ
         // from the accepted form.
         std::string t = s.sign(good);
         while (!t.empty() && t.back() == '=') t.pop_back();
         return t;
       },
       "", "Failed to decode custom client config"},
      {"line break inside",
       [&](const NaclSigner& s) {
         // Position 8 lies between two groups of four characters, so the groups themselves stay
         // whole and only the line break is wrong.
         std::string t = s.sign(good);
         t.insert(8, 1, '\n');
         return t;
       },
       "", "Failed to decode custom client config"},
      {"key of 31 bytes", [&](const NaclSigner& s) { return s.sign(good); },
       ps::base64_encode(std::string(31, 'k')), "Failed to parse public key of custom client"},
      {"key not Base64", [&](const NaclSigner& s) { return s.sign(good); }, "%%%",
       "Failed to parse public key of custom client"},
      {"signed with another key", [&](const NaclSigner&) { return NaclSigner().sign(good); }, "",
       "Failed to dec custom client config"},
      {"shorter than a signature",
       [](const NaclSigner&) { return ps::base64_encode(std::string(63, 's')); }, "",
       "Failed to dec custom client config"},
      {"message altered",
       [&](const NaclSigner& s) {
         // Flips the lowest bit of the last message byte, turning the closing "}" into "|". The
         // text is encoded again afterwards, so it decodes well and fails at the signature.
         auto bytes = *ps::base64_decode(s.sign(good));
         bytes.back() ^= 1;
         return ps::base64_encode(bytes);
       },
       "", "Failed to dec custom client config"},
      {"an array", [](const NaclSigner& s) { return s.sign(R"([{"app-name":"Changed"}])"); }, "",
       "Failed to parse custom client config"},
      {"a string", [](const NaclSigner& s) { return s.sign(R"("Changed")"); }, "",
       "Failed to parse custom client config"},
      {"text after the object", [&](const NaclSigner& s) { return s.sign(good + " {}"); }, "",
       "Failed to parse custom client config"},
      {"not UTF-8", [](const NaclSigner& s) { return s.sign("{\"app-name\":\"\xff\"}"); }, "",
       "Failed to parse custom client config"},
      {"cut short", [](const NaclSigner& s) { return s.sign(R"({"app-name":"Changed")"); }, "",
       "Failed to parse custom client config"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    reset_maps();
    const auto before = all_maps();
    Capture log;
    common::read_custom_client(c.text(signer_), c.key_override.empty() ? key() : c.key_override);
    auto records = log.records();
    // A failing step must end the run with a single record. This is an ASSERT because records[0]
    // is read next.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].message, c.error);
    EXPECT_EQ(records[0].level, qem_common::log::Level::Error);
    EXPECT_EQ(records[0].target, "libzandorix::common");
    EXPECT_EQ(config::app_name(), "Zandorix");
    EXPECT_EQ(all_maps(), before);
  }
}

// The spaces are part of the signed message, so this is about the JSON parser: white space around
// the object is fine, while a second value behind it is refused above.
TEST_F(CustomClientTest, WhiteSpaceAroundTheObjectIsAccepted) {
  apply(" \r\n\t{\"app-name\":\"Spaced\"}\n\t ");
  EXPECT_EQ(config::app_name(), "Spaced");
}

using Expect = std::map<std::string, config::OptionMap>;

// One signed document and the entries it must add to the reset state. Empty changes mean that no
// map may change.
struct Routing {
  const char* what;
  std::string json;
  Expect changes;  // map name -> entries it gains (maps not named stay as before)
};

// A key found in a list goes to the map of that list. Display keys are matched in their hyphen
// form and stored as listed: "view-only" is kept as "view_only". A default key that matches no
// list goes to the display, local, general and built-in maps under both spellings. With "a_b" and
// "a-b" both given, "a-b" is handled first because "-" sorts before "_", so the 2 of "a_b" ends up
// under both spellings.
TEST_F(CustomClientTest, KeysAreRoutedToTheirMaps) {
  const Routing cases[] = {
      {"normalised display key",
       R"({"default-settings":{"view-only":"Y"}})",
       {{"DEFAULT_DISPLAY", {{"view_only", "Y"}}}}},
      {"display key as listed matches no normalised form",
       R"({"default-settings":{"view_only":"Y"}})",
       {{"DEFAULT_DISPLAY", {{"view_only", "Y"}, {"view-only", "Y"}}},
        {"DEFAULT_LOCAL", {{"view_only", "Y"}, {"view-only", "Y"}}},
        {"DEFAULT", {{"view_only", "Y"}, {"view-only", "Y"}}},
        {"BUILTIN", {{"view_only", "Y"}, {"view-only", "Y"}}}}},
      {"touch-mode goes to the display map",
       R"({"override-settings":{"touch-mode":"Y"}})",
       {{"OVERRIDE_DISPLAY", {{"touch-mode", "Y"}}}}},
      {"local, general and built-in keys",
       R"({"default-settings":{"theme":"dark","enable-audio":"N","hide-tray":"Y"}})",
       {{"DEFAULT_LOCAL", {{"theme", "dark"}}},
        {"DEFAULT", {{"enable-audio", "N"}}},
        {"BUILTIN", {{"hide-tray", "Y"}}}}},
      {"override replaces a forced entry",
       R"({"override-settings":{"custom-rendezvous-server":"rs.acme.example"}})",
       {{"OVERRIDE", {{"custom-rendezvous-server", "rs.acme.example"}}}}},
      {"overrides are applied second",
       R"({"override-settings":{"disable-unlock-pin":"Y"},"default-settings":{"disable-unlock-pin":"N"}})",
       {{"BUILTIN", {{"disable-unlock-pin", "Y"}}}}},
      {"a-b sorts before a_b, so a_b's value wins",
       R"({"default-settings":{"a_b":"2","a-b":"1"}})",
       {{"DEFAULT_DISPLAY", {{"a_b", "2"}, {"a-b", "2"}}},
        {"DEFAULT_LOCAL", {{"a_b", "2"}, {"a-b", "2"}}},
        {"DEFAULT", {{"a_b", "2"}, {"a-b", "2"}}},
        {"BUILTIN", {{"a_b", "2"}, {"a-b", "2"}}}}},
      {"values that are not strings are ignored",
       R"({"default-settings":{"theme":true,"lang":5,"enable-audio":null},"override-settings":[]})",
       {}},
      {"later of a repeated key counts",
       R"({"default-settings":{"theme":"a","theme":"b"},"x":"1","x":"2"})",
       {{"DEFAULT_LOCAL", {{"theme", "b"}}}, {"PRESET", {{"x", "2"}}}}},
      {"other top-level strings are presets, other types dropped",
       R"({"password":"pw","salt":"s","n":1,"o":{"a":"b"}})",
       {{"PRESET", {{"password", "pw"}, {"salt", "s"}}}}},
      {"app-name of another type goes nowhere", R"({"app-name":5})", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    reset_maps();
    // Expectations start from the reset state, which need not be empty, and the case's entries are
    // laid over it. insert_or_assign is needed where the state already holds the key, as for a
    // forced entry; a plain insert would keep the old value.
    Expect expected = all_maps();
    for (const auto& [map, entries] : c.changes) {
      for (const auto& [k, v] : entries) expected[map].insert_or_assign(k, v);
    }
    apply(c.json);
    EXPECT_EQ(all_maps(), expected);
    EXPECT_EQ(config::app_name(), "Zandorix");
  }
}

// Refused are the empty name, "." and "..", and names with a slash or a control character. The
// name becomes part of paths such as the IPC folder, where a slash would add a level. Three dots
// and letters outside ASCII are accepted. A refused name does not stop the document: preset-x is
// applied in each case.
TEST_F(CustomClientTest, UnusableAppNamesAreRefusedAndTheRestApplied) {
  const std::pair<std::string, bool> cases[] = {
      {R"("")", false},          {R"(".")", false},         {R"("..")", false},
      {R"("a/b")", false},       {R"("/")", false},         {R"("a\u0000b")", false},
      {R"("tab\there")", false}, {R"("del\u007f")", false}, {R"("My App")", true},
      {R"("...")", true},        {R"("B\u00fcro")", true},
  };
  for (const auto& [name, accepted] : cases) {
    SCOPED_TRACE(name);
    reset_maps();
    Capture log;
    apply("{\"app-name\":" + name + ",\"preset-x\":\"v\"}");
    EXPECT_EQ(config::app_name() != "Zandorix", accepted);
    EXPECT_EQ(log.contains("Ignoring the custom client app-name"), !accepted);
    EXPECT_EQ(config::CLIENT_PRESET_SETTINGS().get("preset-x"), "v");
  }
}

// Lays out a bundle in a temporary folder. The loader gets the path of an executable in
// Contents/MacOS and looks for custom.txt in the Resources folder next to it.
class CustomClientFileTest : public CustomClientTest {
 protected:
  void SetUp() override {
    CustomClientTest::SetUp();
    // A skip in the base SetUp returns only from that function, so it has to be asked for here
    // before going on.
    if (IsSkipped()) return;
    std::filesystem::create_directories(dir_.path() / "Contents/MacOS");
    std::filesystem::create_directories(dir_.path() / "Contents/Resources");
  }
  // No file is made at this path; the loader is only given it as the place to start from.
  std::filesystem::path exe() const { return dir_.path() / "Contents/MacOS/service"; }
  std::filesystem::path file() const { return dir_.path() / "Contents/Resources/custom.txt"; }

  TempDir dir_;
};

// White space around the file's text is removed before decoding; left in, the line ends would make
// the Base64 invalid.
TEST_F(CustomClientFileTest, FileBesideTheExecutableIsTrimmedAndApplied) {
  const std::string signed_text = signer_.sign(R"({"app-name":"Bundle"})");
  for (const std::string& text : {signed_text + "\n", "  " + signed_text + "\r\n\t"}) {
    reset_maps();
    identity_support::write_file(file(), text);
    common::load_custom_client_from(exe(), key());
    EXPECT_EQ(config::app_name(), "Bundle");
  }
  // The built-in key is a different one: the same file is refused.
  reset_maps();
  Capture log;
  common::load_custom_client_from(exe());
  EXPECT_TRUE(log.contains("Failed to dec custom client config"));
  EXPECT_EQ(config::app_name(), "Zandorix");
}

// A missing file is the normal case and stays silent, while a file that is there but cannot be
// read as text is an error. Neither changes the app name.
TEST_F(CustomClientFileTest, MissingOrUnreadableFile) {
  Capture log;
  common::load_custom_client_from(exe(), key());  // no file: not a word
  EXPECT_TRUE(log.records().empty());

  identity_support::write_file(file(), "\xff\xfe not text");
  common::load_custom_client_from(exe(), key());
  EXPECT_TRUE(log.contains("Failed to read custom client config"));

  // The next case expects the same message, so the earlier record must go or the check would pass
  // without a new one.
  log.clear();
  std::filesystem::remove(file());
  std::filesystem::create_directory(file());  // there, but not a readable file
  common::load_custom_client_from(exe(), key());
  EXPECT_TRUE(log.contains("Failed to read custom client config"));
  EXPECT_EQ(config::app_name(), "Zandorix");
}

// Without arguments the loader finds its own starting path, and it must be as silent there as with
// a missing file above.
TEST_F(CustomClientFileTest, TheRunningExecutableIsWhereTheSearchStarts) {
  // The test binary's folder has no ../Resources/custom.txt: nothing happens.
  Capture log;
  common::load_custom_client();
  EXPECT_TRUE(log.records().empty());
  EXPECT_EQ(config::app_name(), "Zandorix");
}

}  // namespace
