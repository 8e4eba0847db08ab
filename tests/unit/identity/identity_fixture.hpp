#pragma once

// Set-up shared by the identity tests: a private HOME, a machine UID and an
// interface list that the test controls, and fresh process-wide state (records,
// settings maps, key-pair and trusted-device caches, presets).

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "identity_support.hpp"
#include "macsys/interfaces.hpp"
#include "macsys/machine_uid.hpp"
#include "macsys/user_db.hpp"
#include "qem_common/config/config.hpp"

namespace identity_test {

inline constexpr const char* kUid = "3D1219C7-C4C5-404A-A1F6-D2A48ADFDA4A";
inline constexpr const char* kOtherUid = "9A41C2F0-77D1-4E2B-8C55-0B6E3F1D2A90";

class FakeMachineUid final : public macsys::MachineUidSource {
 public:
  macsys::Result<std::string> platform_uuid() override;
  void set(std::optional<std::string> uid);  // nothing: every query fails

 private:
  std::mutex mutex_;
  std::optional<std::string> uid_;
};

class FakeUserDb final : public macsys::UserDb {
 public:
  std::optional<std::string> home;
  std::uint32_t real_uid() const override { return 501; }
  std::uint32_t effective_uid() const override { return 501; }
  macsys::Result<std::string> home_of(std::uint32_t) const override {
    if (!home) return macsys::no_such_user();
    return *home;
  }
  macsys::Result<std::string> name_of(std::uint32_t) const override { return "someone"; }
};

class FakeInterfaces final : public macsys::Interfaces {
 public:
  macsys::Result<std::vector<macsys::InterfaceAddress>> list;
  macsys::Result<std::string> host = std::string("host");
  macsys::Result<std::vector<macsys::InterfaceAddress>> addresses() const override { return list; }
  macsys::Result<std::string> host_name() const override { return host; }
};

// A macOS link-layer entry "en0" with the given address.
macsys::InterfaceAddress link_entry(const std::vector<std::uint8_t>& mac);

class IdentityFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

 public:
  std::filesystem::path config_dir() const;
  std::filesystem::path record_path(std::string_view suffix) const;
  std::string read_record(std::string_view suffix) const;
  void write_record(std::string_view suffix, const std::string& text) const;
  // Inode of the record file (0 when missing): every store renames a new file in.
  unsigned long file_identity(std::string_view suffix) const;

  // The record file as tomllib reads it, as JSON text (byte arrays as lists).
  std::string toml_as_json(std::string_view suffix) const;
  // Opens a "00" or "01" sealed text with PyNaCl under the key of `uid`: the plain
  // text, or nothing when it does not open.
  static std::optional<std::string> oracle_open(const std::string& uid, const std::string& sealed);
  // Seals `plain` with PyNaCl under `uid` in the versioned form, prefixed "00".
  static std::string oracle_seal(const std::string& uid, const std::string& plain);

  // Starts a fresh "process": CONFIG, caches and maps are made again at next use
  // from the files as they are.
  void restart();

  FakeMachineUid uid_;
  FakeUserDb user_db_;
  FakeInterfaces interfaces_;
  identity_support::TempDir home_;

 private:
  std::optional<identity_support::ScopedEnv> env_;
  macsys::MachineUidSource* previous_source_ = nullptr;
  const macsys::UserDb* previous_db_ = nullptr;
  const macsys::Interfaces* previous_interfaces_ = nullptr;
};

identity_support::ProgramResult run_oracle(const std::vector<std::string>& args,
                                           const std::string& input = {});

}  // namespace identity_test
