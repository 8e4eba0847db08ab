// The hardware-codec requests through a real Connection: the record another
// process reports, the question answered with its compact JSON, and the check.
// The check runs a small script in place of this executable, so no test ever
// starts the test binary again.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "handler_peer.hpp"
#include "qem_common/config/config.hpp"
#include "qem_common/log.hpp"
#include "velmo/common/hwcodec.hpp"

namespace {

using handler_test::Data;
namespace hw = velmo::common::hwcodec;

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Blocks until a child of this process has ended, leaving it unreaped for the
// check's own non-blocking query; returns at once when there is no child.
void wait_for_child_end() {
  siginfo_t info{};
  while (::waitid(P_ALL, 0, &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
}

class HandlerHwCodecTest : public handler_test::HandlerPeerTest {
 protected:
  void SetUp() override {
    HandlerPeerTest::SetUp();
    hw::test_hooks::reset_hwcodec_state();
    // Until a test names its own child, a check finds nothing to run.
    hw::test_hooks::set_check_environment({home() / "no-such-child", [](auto) {}});
  }
  void TearDown() override {
    hw::test_hooks::reset_hwcodec_state();
    hw::test_hooks::set_check_environment({});
    HandlerPeerTest::TearDown();
  }

  // The answer to the question, as the peer read it.
  std::optional<std::string> question() {
    auto r = ask_one(Data::HwCodecConfig{});
    if (!r || !r->is<Data::HwCodecConfig>()) {
      ADD_FAILURE() << "no HwCodecConfig answer";
      return std::nullopt;
    }
    return r->get<Data::HwCodecConfig>().value;
  }

  // A report of a record: never answered.
  void report(const std::string& json) {
    EXPECT_TRUE(ask(Data::HwCodecConfig{json}).empty()) << json;
  }

  static std::filesystem::path record_file() {
    return qem_common::config::Config::file_path("_hwcodec");
  }
};

// Reported in every accepted form at once: spaces, members out of order, an
// unknown member, entries as arrays, an enumeration as an object, a second name.
const std::string kReported = R"( {
  "ram_decode": [["av1 \"hw\"", "AV1", 0, {"AV_HWDEVICE_TYPE_CUDA": null}]],
  "extra": {"a": [1, 2]},
  "ram_encode": [
    {"hwdevice": "AV_HWDEVICE_TYPE_VIDEOTOOLBOX", "priority": -5, "mc_name": "vt",
     "format": {"H264": null}, "name": "h264_vt"},
    {"name": "\u00e9", "format": "VP9", "priority": 2147483647, "hwdevice": "AV_HWDEVICE_TYPE_VULKAN"}
  ],
  "signature": 18446744073709551615
} )";

// Written as the reply carries it: members in field order, no whitespace, no
// second name, non-ASCII as it is.
const std::string kAnswered =
    R"({"signature":18446744073709551615,"ram_encode":[)"
    R"({"name":"h264_vt","format":"H264","priority":-5,"hwdevice":"AV_HWDEVICE_TYPE_VIDEOTOOLBOX"},)"
    "{\"name\":\"\xc3\xa9\",\"format\":\"VP9\",\"priority\":2147483647,"
    R"("hwdevice":"AV_HWDEVICE_TYPE_VULKAN"}],"ram_decode":[)"
    R"({"name":"av1 \"hw\"","format":"AV1","priority":0,"hwdevice":"AV_HWDEVICE_TYPE_CUDA"}]})";

TEST_F(HandlerHwCodecTest, Question_NullUntilAReportThenTheRecordAsCompactJson) {
  EXPECT_EQ(question(), std::nullopt);

  // A file left by an earlier run is no record of this process.
  std::filesystem::create_directories(record_file().parent_path());
  std::ofstream(record_file()) << "config = '''\n{}'''\n";
  EXPECT_EQ(question(), std::nullopt);

  report(kReported);
  EXPECT_EQ(question(), kAnswered);
  EXPECT_EQ(question(), kAnswered) << "asking does not use the record up";

  // The report also reached the file the other processes read.
  const std::string file = read_file(record_file());
  EXPECT_TRUE(file.starts_with("config = '''\n{\n  \"signature\": 18446744073709551615,")) << file;

  // A later report replaces the record whole.
  report("[7]");
  EXPECT_EQ(question(), R"({"signature":7,"ram_encode":[],"ram_decode":[]})");
}

TEST_F(HandlerHwCodecTest, Reports_AcceptedOnesReplaceUnreadableOnesLeaveTheRecord) {
  const std::string empty = R"({"signature":0,"ram_encode":[],"ram_decode":[]})";
  const std::string entry = R"("e","H264",1,"AV_HWDEVICE_TYPE_NONE")";
  struct Case {
    std::string text;
    std::optional<std::string> answer;  // nothing: the record before stays
  };
  const Case cases[] = {
      {"{", std::nullopt},  // before any record: still none
      {"{}", empty},
      {"[9,[[" + entry + "]]]",
       R"({"signature":9,"ram_encode":[{"name":"e","format":"H264","priority":1,)"
       R"("hwdevice":"AV_HWDEVICE_TYPE_NONE"}],"ram_decode":[]})"},
      {"", std::nullopt},
      {"null", std::nullopt},
      {"{} x", std::nullopt},
      {"[0,[],[],[]]", std::nullopt},
      {R"({"signature":-0})", std::nullopt},
      {R"({"signature":1,"signature":2})", std::nullopt},
      {R"({"ram_encode":null})", std::nullopt},
      {R"({"ram_encode":[["e","H264",1]]})", std::nullopt},
      {R"({"ram_encode":[["e","h264",1,"AV_HWDEVICE_TYPE_NONE"]]})", std::nullopt},
      {R"({"ram_encode":[["e","H264",2147483648,"AV_HWDEVICE_TYPE_NONE"]]})", std::nullopt},
      {R"({"ram_encode":[["e","H264",1,"AV_HWDEVICE_TYPE_D3D12VA"]]})", std::nullopt},
      {R"({"ram_encode":[{"name":"e","format":"H264","priority":1}]})", std::nullopt},
      {"[]", empty},
  };
  std::optional<std::string> in_force;
  for (const auto& c : cases) {
    report(c.text);
    if (c.answer) in_force = c.answer;
    EXPECT_EQ(question(), in_force) << c.text;
  }
}

TEST_F(HandlerHwCodecTest, CheckHwcodec_RunsTheCheckOncePerProcessWithoutReply) {
  const auto runs = home() / "runs";
  const auto child = home() / "child";
  std::ofstream(child) << "#!/bin/sh\necho \"$# $1\" >> '" << runs.string() << "'\n";
  std::filesystem::permissions(child, std::filesystem::perms::owner_all);
  hw::test_hooks::set_check_environment({child, [](auto) { wait_for_child_end(); }});
  const auto check = [&] {
    EXPECT_TRUE(ask(Data::CheckHwcodec{}).empty());
    hw::test_hooks::wait_for_checks();
    return read_file(runs);
  };
  qem_common::log::Capture capture;

  qem_common::config::Config2::set_option("enable-hwcodec", "N");
  EXPECT_EQ(check(), "") << "switched off";
  qem_common::config::Config2::set_option("enable-hwcodec", "");

  report("{}");
  EXPECT_EQ(check(), "") << "a record already arrived";

  hw::test_hooks::reset_hwcodec_state();  // a new process
  EXPECT_EQ(check(), "1 --check-hwcodec-config\n");
  EXPECT_EQ(capture.count("Check hwcodec config, exit with: exit status: 0"), 1u);
  EXPECT_EQ(check(), "1 --check-hwcodec-config\n") << "once per process";
  EXPECT_EQ(question(), std::nullopt) << "the check's outcome is no record";
}

}  // namespace
