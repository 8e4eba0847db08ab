/*
 * Builds a closed world for each configuration test: a temporary home, a fake user database and a
 * fake machine UID source are installed in SetUp and taken out again in TearDown. The record
 * helpers then work directly on the files below that home, so a test can compare what the store
 * wrote with what it keeps in memory. The state kept by the process is reset on both sides of a
 * test.
 */
#include "config_fixture.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "qem_common/config/config.hpp"
#include "qem_common/password_security/machine_uid.hpp"
#include "qem_common/password_security/password_security.hpp"

namespace config_test {

// Counts failed queries too. A pending failure goes before the UID: after fail_next(2) with a UID
// set, two queries fail and the third returns it.
macsys::Result<std::string> FakeMachineUid::platform_uuid() {
  std::lock_guard lock(mutex_);
  ++queries_;
  if (fail_next_ > 0) {
    --fail_next_;
  } else if (uid_) {
    return *uid_;
  }
  return macsys::make_error("test double: no platform UUID");
}

void FakeMachineUid::set(std::optional<std::string> uid) {
  std::lock_guard lock(mutex_);
  uid_ = std::move(uid);
}

void FakeMachineUid::fail_next(int n) {
  std::lock_guard lock(mutex_);
  fail_next_ = n;
}

int FakeMachineUid::queries() const {
  std::lock_guard lock(mutex_);
  return queries_;
}

void ConfigFixture::SetUp() {
  home_.emplace("zx-config");
  user_db_.home = home().string();
  // The replaced source is kept so that TearDown can put it back; the same goes for the UID source
  // below.
  previous_db_ = macsys::set_user_db(&user_db_);
  uid_.set(std::string(kTestUid));
  previous_source_ = macsys::set_machine_uid_source(&uid_);
  // Comes after the fake source is installed, so the next query reaches the fake. The empty
  // function keeps retries from really waiting.
  qem_common::test_hooks::reset_machine_uid([](std::chrono::milliseconds) {});
  qem_common::password_security::set_device_public_key_source({});
  qem_common::config::test_hooks::reset_config_state();
}

void ConfigFixture::TearDown() {
  qem_common::config::test_hooks::reset_config_state();
  qem_common::password_security::set_device_public_key_source({});
  macsys::set_machine_uid_source(previous_source_);
  qem_common::test_hooks::reset_machine_uid();
  macsys::set_user_db(previous_db_);
  home_.reset();
}

void ConfigFixture::remove_home() {
  // Both places that name a home must be emptied. home_ itself stays, so home() still works for
  // checks.
  peer::ScopedHome::set(std::nullopt);
  user_db_.home.reset();
}

std::filesystem::path ConfigFixture::config_dir() const {
  return home() / "Library/Preferences/com.tindrak.Zandorix";
}

std::filesystem::path ConfigFixture::record_path(std::string_view suffix) const {
  return config_dir() / ("Zandorix" + std::string(suffix) + ".toml");
}

std::string ConfigFixture::read_record(std::string_view suffix) const {
  return read_file(record_path(suffix));
}

void ConfigFixture::write_record(std::string_view suffix, std::string_view text) const {
  std::filesystem::create_directories(config_dir());
  write_file(record_path(suffix), text);
}

bool ConfigFixture::record_exists(std::string_view suffix) const {
  return std::filesystem::exists(record_path(suffix));
}

unsigned long ConfigFixture::file_identity(std::string_view suffix) const {
  struct stat st;
  if (::stat(record_path(suffix).c_str(), &st) != 0) return 0;
  return static_cast<unsigned long>(st.st_ino);
}

std::vector<std::string> ConfigFixture::config_dir_entries() const {
  std::vector<std::string> names;
  std::error_code ec;
  // With the error code, a missing directory gives an empty list instead of an exception.
  for (const auto& e : std::filesystem::directory_iterator(config_dir(), ec)) {
    names.push_back(e.path().filename().string());
  }
  // Directory order is unspecified, so sorting makes the result comparable.
  std::sort(names.begin(), names.end());
  return names;
}

RunResult run_oracle(const std::string& script, const std::vector<std::string>& args,
                     const std::string& input) {
  std::vector<std::string> argv{"/usr/bin/python3",
                                std::string(ZANDORIX_SOURCE_DIR) + "/tests/unit/config/" + script};
  argv.insert(argv.end(), args.begin(), args.end());
  RunResult r = run_program(argv, input);
  return r;
}

}  // namespace config_test
