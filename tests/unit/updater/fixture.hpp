#pragma once

// Base of the tests that need the private namespace and the session fakes.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "private_ns.hpp"

namespace updater_test {

// The installed product's two job lists, where the install procedure looks for them.
inline const std::string kDaemonList = "/Library/LaunchDaemons/com.tindrak.Zandorix_service.plist";
inline const std::string kAgentList = "/Library/LaunchAgents/com.tindrak.Zandorix_server.plist";

class NamespaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(namespace_error(), "") << "no private mount namespace";
    reset_fake_state();
  }
};

// who/id/launchctl fakes at the fixed paths, and the console owned by `console`.
class SessionFakesTest : public NamespaceTest {
 protected:
  void SetUp() override {
    NamespaceTest::SetUp();
    if (HasFatalFailure()) return;
    install_fake("who.sh", "/usr/bin/who");
    install_fake("id.sh", "/usr/bin/id");
    install_fake("launchctl.sh", "/bin/launchctl");
    set_console_owner(0);
  }

  // Users known to `id`: name -> its exact output; uids with a GUI domain.
  static void users(const std::string& who_out, const std::map<std::string, std::string>& ids,
                    const std::vector<unsigned>& gui) {
    write_fake_file("who.out", who_out);
    for (const auto& [name, out] : ids) write_fake_file("id/" + name, out);
    for (const unsigned uid : gui) write_fake_file("gui/" + std::to_string(uid), "");
  }
};

}  // namespace updater_test
