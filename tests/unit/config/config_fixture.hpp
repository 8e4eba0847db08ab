#pragma once

// Shared set-up of the configuration store tests: a private HOME (so no test
// touches the real configuration), a machine UID test double, fresh process-wide
// state, and helpers that run Debian's Python as an independent oracle.

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "identity_support.hpp"
#include "macsys/machine_uid.hpp"
#include "macsys/user_db.hpp"
#include "peer_home.hpp"

namespace config_test {

// A machine UID source whose answer the test controls.
class FakeMachineUid final : public macsys::MachineUidSource {
 public:
  macsys::Result<std::string> platform_uuid() override;
  void set(std::optional<std::string> uid);  // nothing: every query fails
  void fail_next(int n);                     // the next n queries fail
  int queries() const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> uid_;
  int fail_next_ = 0;
  int queries_ = 0;
};

// A user database with one user whose name and home the test chooses.
class FakeUserDb final : public macsys::UserDb {
 public:
  std::uint32_t uid = 501;
  std::optional<std::string> name = "someone";
  std::optional<std::string> home;  // nothing: no home directory in the database

  std::uint32_t real_uid() const override { return uid; }
  std::uint32_t effective_uid() const override { return uid; }
  macsys::Result<std::string> home_of(std::uint32_t u) const override { return entry(u, home); }
  macsys::Result<std::string> name_of(std::uint32_t u) const override { return entry(u, name); }

 private:
  macsys::Result<std::string> entry(std::uint32_t u, const std::optional<std::string>& v) const {
    if (u != uid || !v) return macsys::no_such_user();
    return *v;
  }
};

inline constexpr const char* kTestUid = "3D1219C7-C4C5-404A-A1F6-D2A48ADFDA4A";

class ConfigFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

 public:  // also for the lambdas of case tables
  const std::filesystem::path& home() const { return home_->path(); }
  // <home>/Library/Preferences/com.tindrak.Zandorix
  std::filesystem::path config_dir() const;
  std::filesystem::path record_path(std::string_view suffix) const;
  std::string read_record(std::string_view suffix) const;
  void write_record(std::string_view suffix, std::string_view text) const;
  bool record_exists(std::string_view suffix) const;
  // Identity of the file now at the record's path (0 when there is none): every
  // store renames a new file into place, so an unchanged value means nothing was
  // written.
  unsigned long file_identity(std::string_view suffix) const;
  // Files in the configuration directory, by name.
  std::vector<std::string> config_dir_entries() const;

  // Makes the process look like it has no home directory at all.
  void remove_home();

  FakeMachineUid uid_;
  FakeUserDb user_db_;

 private:
  std::optional<peer::ScopedHome> home_;
  macsys::MachineUidSource* previous_source_ = nullptr;
  const macsys::UserDb* previous_db_ = nullptr;
};

// Programs run by argument vector, no shell, with `input` on their standard input.
using RunResult = identity_support::ProgramResult;
using identity_support::python_has;
using identity_support::run_program;

// /usr/bin/python3 running tests/unit/config/<script> with `args`.
RunResult run_oracle(const std::string& script, const std::vector<std::string>& args,
                     const std::string& input = {});

using test_support::read_file;
using test_support::write_file;

}  // namespace config_test
