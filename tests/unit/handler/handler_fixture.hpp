#pragma once

// Shared set-up of the handler tests: a private HOME with its own configuration
// files, a machine UID the test controls, and every process-wide value the handler
// touches put back to how a new process starts.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "macsys/machine_uid.hpp"
#include "macsys/user_db.hpp"
#include "peer_home.hpp"

namespace handler_test {

class FixedMachineUid final : public macsys::MachineUidSource {
 public:
  macsys::Result<std::string> platform_uuid() override {
    return std::string("5B0C3A94-7E21-4F0D-9A55-0C8D2E61B7A3");
  }
};

class OneUserDb final : public macsys::UserDb {
 public:
  std::optional<std::string> home;
  std::uint32_t real_uid() const override { return 501; }
  std::uint32_t effective_uid() const override { return 501; }
  macsys::Result<std::string> home_of(std::uint32_t u) const override {
    if (u != 501 || !home) return macsys::no_such_user();
    return *home;
  }
  macsys::Result<std::string> name_of(std::uint32_t u) const override {
    if (u != 501) return macsys::no_such_user();
    return "someone";
  }
};

// Puts every process-wide value of the handler back to its initial state.
void reset_process_state();

class HandlerFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  const std::filesystem::path& home() const { return home_->path(); }
  // Removes the forced rendezvous server and raises the serial so that the option
  // "rendezvous-servers" decides the server list.
  static void use_server_list_option();

 private:
  std::optional<peer::ScopedHome> home_;
  FixedMachineUid uid_;
  OneUserDb user_db_;
  macsys::MachineUidSource* previous_source_ = nullptr;
  const macsys::UserDb* previous_db_ = nullptr;
};

}  // namespace handler_test
