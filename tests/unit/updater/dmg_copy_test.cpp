/*
 * Checks how the application is copied out of a disk image, with scripts in place of hdiutil and
 * ditto. The scripts record their calls in files, which the tests read back to check the
 * arguments, the order of attach, copy and detach, and whether the image is still mounted. Each
 * failure test breaks one stage and then looks at the error text and at what is left in /tmp.
 */
#include <filesystem>

#include "fixture.hpp"
#include "libzandorix/platform/macos/bundle.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using libzandorix::platform::macos::copy_app_from_dmg;
using test_support::read_file;
using test_support::TempDir;
using namespace updater_test;

// A directory stands in for the disk image (see tests/fakes/hdiutil.sh).
class DmgCopyTest : public NamespaceTest {
 protected:
  void SetUp() override {
    NamespaceTest::SetUp();
    // A fatal failure in the base SetUp only returns from that function. Without this check the
    // fakes would be installed at their /usr/bin paths although the preparation had failed.
    if (HasFatalFailure()) return;
    install_fake("hdiutil.sh", "/usr/bin/hdiutil");
    install_fake("ditto.sh", "/usr/bin/ditto");
    image_ = std::make_unique<TempDir>("image");
    dest_ = std::make_unique<TempDir>("dest");
    fs::create_directories(image_->str("Zandorix.app/Contents/MacOS"));
    test_support::write_file(image_->str("Zandorix.app/Contents/MacOS/Zandorix"), "new exe");
  }

  // Mount directories made by the copies that are still there.
  static std::vector<std::string> mount_dirs_left() {
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator("/tmp"))
      if (e.path().filename().string().starts_with(".zandorixmount-")) left.push_back(e.path());
    return left;
  }

  // The mount directory named in the recorded attach call.
  static std::string attached_dir() {
    // The option with its blank is 12 characters long, so the path starts 12 after the match and
    // runs to the next blank. "-mountpoint /tmp/.zandorixmount-1 /img" gives
    // "/tmp/.zandorixmount-1". Without a recorded attach the result is empty.
    const std::string calls = fake_file("hdiutil.calls");
    const auto at = calls.find("-mountpoint ");
    if (at == std::string::npos) return "";
    const auto from = at + 12;
    return calls.substr(from, calls.find(' ', from) - from);
  }

  // Held by pointer so that the folders are created in SetUp, after the base class has done its
  // part, and not with the fixture object.
  std::unique_ptr<TempDir> image_, dest_;
};

TEST_F(DmgCopyTest, CopiesTheBundleAndAlwaysDetaches) {
  ASSERT_TRUE(copy_app_from_dmg(image_->str(), dest_->str()));
  EXPECT_EQ(read_file(dest_->str("Zandorix.app/Contents/MacOS/Zandorix")), "new exe");
  const std::string mount = attached_dir();
  EXPECT_TRUE(mount.starts_with("/tmp/.zandorixmount-")) << mount;
  // Comparing the whole record fixes the order and the count: one attach, then one forced detach
  // of the same directory.
  EXPECT_EQ(fake_file("hdiutil.calls"), "attach -nobrowse -mountpoint " + mount + " " +
                                            image_->str() + "\ndetach " + mount + " -force\n");
  EXPECT_EQ(fake_file("ditto.calls"), mount + "/Zandorix.app " + dest_->str("Zandorix.app") + "\n");
  EXPECT_EQ(fake_file("mounted"), "");
  EXPECT_TRUE(mount_dirs_left().empty());
}

TEST_F(DmgCopyTest, ImageWithoutTheApp_DittoErrorNamesBothPaths) {
  fs::remove_all(image_->str("Zandorix.app"));
  // Another application keeps the image from being empty, so the failure comes from the expected
  // name being absent.
  fs::create_directories(image_->str("Other.app"));
  auto r = copy_app_from_dmg(image_->str(), dest_->str());
  ASSERT_FALSE(r);
  const std::string mount = attached_dir();
  EXPECT_EQ(r.error().message, "Failed to copy application from " + mount + "/Zandorix.app to " +
                                   dest_->str("Zandorix.app") + ": exit status: 1");
  EXPECT_EQ(fake_file("mounted"), "") << "the image stays attached";
  EXPECT_TRUE(mount_dirs_left().empty());
}

TEST_F(DmgCopyTest, AttachFails_MountDirectoryRemoved) {
  // The fake's failure is switched on by this file, whose content is empty.
  write_fake_file("hdiutil.fail-attach", "");
  auto r = copy_app_from_dmg(image_->str(), dest_->str());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "Failed to attach DMG image at " + image_->str() + ": exit status: 1");
  // Nothing was attached, so there must be no detach and no copy, but the directory made for the
  // mount still has to go.
  EXPECT_EQ(fake_file("hdiutil.calls").find("detach"), std::string::npos);
  EXPECT_EQ(fake_file("ditto.calls"), "");
  EXPECT_TRUE(mount_dirs_left().empty());
}

TEST_F(DmgCopyTest, HdiutilCannotStart_MountDirectoryLeftAsIs) {
  remove_fake("/usr/bin/hdiutil");
  auto r = copy_app_from_dmg(image_->str(), dest_->str());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("/usr/bin/hdiutil"), std::string::npos) << r.error().message;
  // Unlike a failed attach, a tool that cannot be started leaves the directory behind, and exactly
  // one.
  EXPECT_EQ(mount_dirs_left().size(), 1u);
  // Cleaned up here, because mount_dirs_left would count it again for any later test that sees the
  // same /tmp.
  for (const auto& d : mount_dirs_left()) fs::remove(d);
}

TEST_F(DmgCopyTest, DestinationMissingAfterACopy_Reported) {
  // A ditto that claims success without copying.
  remove_fake("/usr/bin/ditto");
  install_fake("true.sh", "/usr/bin/ditto");
  auto r = copy_app_from_dmg(image_->str(), dest_->str());
  ASSERT_FALSE(r);
  // A successful exit status is not enough: the copied bundle must exist at the destination. The
  // image is detached on this path too.
  EXPECT_EQ(r.error().message,
            "Copy operation failed - destination not found at " + dest_->str("Zandorix.app"));
  EXPECT_EQ(fake_file("mounted"), "");
}

}  // namespace
