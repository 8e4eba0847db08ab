/*
 * Gives each identity test a small machine of its own. SetUp() points HOME at a temporary
 * directory, installs the fake user database, UID source and interface list, and keeps the
 * previous pointers for TearDown(). restart() drops the process-wide state, so that the next use
 * reads the record files again with the fakes in place. The oracle helpers run a Python script as
 * a second implementation to check the C++ results against.
 */
#include "identity_fixture.hpp"

#include <sys/stat.h>

#include "qem_common/config/identity.hpp"
#include "qem_common/config/key_pair.hpp"
#include "qem_common/password_security/machine_uid.hpp"

namespace identity_test {

// Locked because a test may replace the UID while another thread asks for it. With no UID set the
// query is an error, not an empty string.
macsys::Result<std::string> FakeMachineUid::platform_uuid() {
  std::lock_guard lock(mutex_);
  if (uid_) return *uid_;
  return macsys::make_error("test double: no platform UUID");
}

void FakeMachineUid::set(std::optional<std::string> uid) {
  std::lock_guard lock(mutex_);
  uid_ = std::move(uid);
}

macsys::InterfaceAddress link_entry(const std::vector<std::uint8_t>& mac) {
  macsys::InterfaceAddress e;
  e.kind = macsys::InterfaceAddress::Kind::LinkDl;
  e.name = "en0";
  e.sa_len = 20;
  e.name_len = 3;
  // The full size of `mac`, even when the copy below stops at the end of `data`. The address
  // starts at index 3, right behind the name, which is what name_len tells a reader.
  e.addr_len = static_cast<std::uint8_t>(mac.size());
  e.data[0] = 'e';
  e.data[1] = 'n';
  e.data[2] = '0';
  for (std::size_t i = 0; i < mac.size() && 3 + i < e.data.size(); ++i) e.data[3 + i] = mac[i];
  return e;
}

void IdentityFixture::SetUp() {
  env_.emplace("HOME", home_.path().string());
  user_db_.home = home_.path().string();
  previous_db_ = macsys::set_user_db(&user_db_);
  uid_.set(std::string(kUid));
  previous_source_ = macsys::set_machine_uid_source(&uid_);
  // The last four address bytes are 0xe0003039 and 12345 is 0x3039, so the bits set in 0xe0 must
  // not reach the ID.
  interfaces_.list = std::vector{link_entry({0x3c, 0x22, 0xe0, 0x00, 0x30, 0x39})};  // id 12345
  previous_interfaces_ = macsys::set_interfaces(&interfaces_);
  // Comes last, so that nothing cached before the fakes were installed is used by the test.
  restart();
}

void IdentityFixture::restart() {
  qem_common::config::test_hooks::reset_identity_state();
  qem_common::config::test_hooks::reset_config_state();
  qem_common::test_hooks::reset_machine_uid([](std::chrono::milliseconds) {});
  qem_common::config::key_pair::install_public_key_source();
}

// State is dropped while the fakes are still installed; then the sources are put back in reverse
// order, before the fixture members they point to are destroyed.
void IdentityFixture::TearDown() {
  qem_common::config::test_hooks::reset_identity_state();
  qem_common::config::test_hooks::reset_config_state();
  qem_common::test_hooks::reset_machine_uid();
  macsys::set_interfaces(previous_interfaces_);
  macsys::set_machine_uid_source(previous_source_);
  macsys::set_user_db(previous_db_);
  env_.reset();
}

std::filesystem::path IdentityFixture::config_dir() const {
  return home_.path() / "Library/Preferences/com.tindrak.Zandorix";
}

std::filesystem::path IdentityFixture::record_path(std::string_view suffix) const {
  return config_dir() / ("Zandorix" + std::string(suffix) + ".toml");
}

std::string IdentityFixture::read_record(std::string_view suffix) const {
  return identity_support::read_file(record_path(suffix));
}

void IdentityFixture::write_record(std::string_view suffix, const std::string& text) const {
  std::filesystem::create_directories(config_dir());
  identity_support::write_file(record_path(suffix), text);
}

unsigned long IdentityFixture::file_identity(std::string_view suffix) const {
  struct stat st;
  // Two calls on a missing file both give 0 and compare equal, so a test for "nothing written"
  // must make sure that the record exists first.
  if (::stat(record_path(suffix).c_str(), &st) != 0) return 0;
  return static_cast<unsigned long>(st.st_ino);
}

identity_support::ProgramResult run_oracle(const std::vector<std::string>& args,
                                           const std::string& input) {
  std::vector<std::string> argv = {
      "/usr/bin/python3", std::string(ZANDORIX_SOURCE_DIR) + "/tests/unit/identity/oracle.py"};
  argv.insert(argv.end(), args.begin(), args.end());
  return identity_support::run_program(argv, input);
}

namespace {
std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}
}  // namespace

std::string IdentityFixture::toml_as_json(std::string_view suffix) const {
  auto r = run_oracle({"toml", record_path(suffix).string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return trimmed(r.out);
}

std::optional<std::string> IdentityFixture::oracle_open(const std::string& uid,
                                                        const std::string& sealed) {
  auto r = run_oracle({"open", uid, sealed});
  if (r.exit_code != 0) return std::nullopt;
  // The plain text travels as hex, so trimming the line end cannot eat a newline that belongs to
  // it: "a\n" arrives as 610a.
  return identity_support::from_hex(trimmed(r.out));
}

std::string IdentityFixture::oracle_seal(const std::string& uid, const std::string& plain) {
  auto r = run_oracle({"seal", uid, identity_support::to_hex(plain)});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return trimmed(r.out);
}

}  // namespace identity_test
