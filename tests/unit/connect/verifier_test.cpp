/*
 * Checks which root certificates a client configuration ends up holding: the compiled-in ones,
 * plus those of a system store that the tests replace with a file of their own. Root counts and
 * captured log records show what client_config did with that file, and accepting invalid
 * certificates leaves no roots at all.
 */
#include "qem_common/verifier/verifier.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "peer_process.hpp"
#include "qem_common/log.hpp"
#include "qem_common/tls/test_trust.hpp"

namespace {

namespace verifier = qem_common::verifier;
namespace tls = qem_common::tls;

class VerifierTest : public ::testing::Test {
 protected:
  // The override outlasts the test while the temporary folder does not, so it is cleared here.
  void TearDown() override { tls::testing::set_system_roots_file(std::nullopt); }
  peer::TempDir dir_;
};

// Counts the BEGIN markers, resuming one character after each hit so that none counts twice. The
// lower bound keeps an empty bundle from matching a count of zero.
TEST_F(VerifierTest, BuiltinStore_IsTheBundleCompiledIn) {
  std::ifstream bundle("/etc/ssl/certs/ca-certificates.crt");
  if (!bundle) GTEST_SKIP() << "no ca-certificates bundle on this machine to compare with";
  std::stringstream ss;
  ss << bundle.rdbuf();
  const std::string text = ss.str();
  std::size_t count = 0;
  for (auto pos = text.find("BEGIN CERTIFICATE"); pos != std::string::npos;
       pos = text.find("BEGIN CERTIFICATE", pos + 1))
    ++count;
  EXPECT_EQ(verifier::builtin_root_count(), count);
  EXPECT_GT(count, 100u);
}

TEST_F(VerifierTest, UnreadableSystemStore_IsLoggedAndBuiltinRootsStillApply) {
  tls::testing::set_system_roots_file((dir_ / "missing.pem").string());
  qem_common::log::Capture capture;
  auto config = verifier::client_config(false);
  ASSERT_TRUE(config.has_value()) << config.error().message;
  EXPECT_FALSE(config->accepts_invalid_certs());
  EXPECT_EQ(config->root_count(), verifier::builtin_root_count());
  EXPECT_EQ(capture.count("native root CA certificate loading errors: "), 1u);
}

// The test CA is newly made and so not among the built-in roots, which is why exactly one root is
// added. The broken entry neither hides the good one behind it nor logs a loading error.
TEST_F(VerifierTest, SystemStore_AddsItsRootsSkippingBrokenEntries) {
  std::string error;
  auto pki = peer::make_test_pki(dir_, error);
  if (!error.empty()) GTEST_SKIP() << error;
  // An entry that does not parse, then one good root.
  const auto store = dir_.write("store.pem",
                                "-----BEGIN CERTIFICATE-----\nnot base64\n"
                                "-----END CERTIFICATE-----\n" +
                                    pki.ca_pem);
  tls::testing::set_system_roots_file(store.string());
  qem_common::log::Capture capture;
  auto config = verifier::client_config(false);
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config->root_count(), verifier::builtin_root_count() + 1);
  EXPECT_EQ(capture.count("native root CA certificate loading errors"), 0u);
}

TEST_F(VerifierTest, AcceptInvalid_VerifiesNothing) {
  auto config = verifier::client_config(true);
  ASSERT_TRUE(config.has_value());
  EXPECT_TRUE(config->accepts_invalid_certs());
  EXPECT_EQ(config->root_count(), 0u);
}

}  // namespace
