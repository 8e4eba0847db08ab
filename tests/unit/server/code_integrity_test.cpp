// The code identity of a connected peer is the effective gid the kernel recorded
// at its connect: a process that connected under its own gid and changed it later
// (as an exec of a set-group-ID image would) still shows the gid it connected with.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "macsys/code_integrity.hpp"
#include "macsys/peer_credentials.hpp"
#include "server_test_util.hpp"

namespace {

constexpr gid_t kImageGid = 4242;  // needs no entry: the kernel records numbers

// A listener on an abstract address, and the record of one child that connects to
// it after (or before) taking `gid` as its effective gid.
class ConnectTimeGidTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to change the effective gid";
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener_, 0);
    address_.sun_family = AF_UNIX;
    const std::string name = "zandorix-gid-test-" + std::to_string(::getpid());
    std::memcpy(address_.sun_path + 1, name.data(), name.size());
    length_ = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    ASSERT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address_), length_), 0);
    ASSERT_EQ(::listen(listener_, 4), 0);
  }
  void TearDown() override {
    if (listener_ >= 0) ::close(listener_);
  }

  // The accepted record of a child that sets its effective gid to `gid` before
  // (`before`) or after its connect, and waits until the test has read the record.
  macsys::ConnectedPeer connect_child(gid_t gid, bool before) {
    int ready[2];
    EXPECT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(ready[1]);
      if (before && ::setegid(gid) != 0) ::_exit(2);
      const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
      if (::connect(s, reinterpret_cast<sockaddr*>(&address_), length_) != 0) ::_exit(3);
      if (!before && ::setegid(gid) != 0) ::_exit(2);
      char c;
      (void)::read(ready[0], &c, 1);  // until the test is done with the record
      ::_exit(0);
    }
    ::close(ready[0]);
    const int accepted = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    EXPECT_GE(accepted, 0);
    auto peer = macsys::peer_credentials().connected_peer(accepted);
    EXPECT_TRUE(peer) << peer.error().message;
    ::close(accepted);
    ::close(ready[1]);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    macsys::ConnectedPeer none;
    return peer ? std::move(*peer) : std::move(none);
  }

  int listener_ = -1;
  sockaddr_un address_{};
  socklen_t length_ = 0;
};

TEST_F(ConnectTimeGidTest, GidAtConnectDecides_ALaterChangeDoesNot) {
  const macsys::CodeRequirement requirement{kImageGid, "zandorix"};
  const auto& check = macsys::system_code_integrity();

  auto genuine = connect_child(kImageGid, /*before=*/true);
  EXPECT_EQ(genuine.gid, kImageGid);
  EXPECT_TRUE(genuine.process.has_value()) << "this kernel pins the peer with a pidfd";
  EXPECT_TRUE(check.check(genuine, requirement));

  auto late = connect_child(kImageGid, /*before=*/false);
  EXPECT_EQ(late.gid, 0u);
  auto refused = check.check(late, requirement);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, macsys::ErrorKind::PermissionDenied);
  EXPECT_EQ(refused.error().message,
            "its effective gid at connect was 0, not the group 'zandorix' (4242) of the "
            "product's set-group-ID images");

  // No such group on this system: nobody proves the code.
  auto missing = check.check(genuine, macsys::CodeRequirement{std::nullopt, "zandorix"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "the group 'zandorix' of the product's images does not exist");
}

TEST(CodeIntegrityStandInTest, ScopedCheckIsInForceForItsScope) {
  struct Refuse final : macsys::CodeIntegrity {
    macsys::Result<void> check(const macsys::ConnectedPeer&,
                               const macsys::CodeRequirement&) const override {
      return macsys::make_error(macsys::ErrorKind::PermissionDenied, "refused by the test");
    }
  } refuse;
  const auto peer = server_test::peer_of(::getpid());
  {
    macsys::ScopedCodeIntegrity scoped(refuse);
    EXPECT_EQ(macsys::code_integrity().check(peer, server_test::own_group_requirement())
                  .error()
                  .message,
              "refused by the test");
  }
  EXPECT_EQ(&macsys::code_integrity(), &macsys::system_code_integrity());
  EXPECT_TRUE(macsys::code_integrity().check(peer, server_test::own_group_requirement()));
}

}  // namespace
