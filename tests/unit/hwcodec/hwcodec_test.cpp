// The hardware-codec record: its JSON reader and writers (checked against Python's
// json), the held copy and the "_hwcodec" file, and the check child, run against
// fake child executables.

#include "velmo/common/hwcodec.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <functional>

#include "identity_support.hpp"
#include "macsys/machine_uid.hpp"
#include "macsys/user_db.hpp"
#include "qem_common/config/config.hpp"
#include "qem_common/log.hpp"

namespace {

namespace hw = velmo::common::hwcodec;
using hw::AVHWDeviceType;
using hw::CodecInfo;
using hw::DataFormat;
using hw::HwCodecConfig;
using qem_common::log::Capture;

// Values at the edges of the format: a negative priority, the largest 32-bit one, and a name with
// quotes, a newline, a control character and a two-byte UTF-8 letter. No entry has an mc_name,
// because the reader does not take that member from JSON and the round trips would not compare
// equal.
HwCodecConfig sample() {
  return HwCodecConfig{
      42,
      {CodecInfo{"h264_vt", std::nullopt, DataFormat::H264, -5,
                 AVHWDeviceType::AV_HWDEVICE_TYPE_VIDEOTOOLBOX},
       CodecInfo{"hevc \"q\"\n\x01\xc3\xa9", std::nullopt, DataFormat::H265, 2147483647,
                 AVHWDeviceType::AV_HWDEVICE_TYPE_VULKAN}},
      {CodecInfo{"av1", std::nullopt, DataFormat::AV1, 0, AVHWDeviceType::AV_HWDEVICE_TYPE_NONE}},
  };
}

TEST(HwCodecJsonTest, CompactAndPrettyFormsMatchPythonsJson) {
  // The last record holds the largest 64-bit unsigned number, which a writer going through a
  // signed or floating type would get wrong.
  const HwCodecConfig configs[] = {HwCodecConfig{}, sample(),
                                   HwCodecConfig{18446744073709551615u, {}, {}}};
  for (const auto& config : configs) {
    const std::string compact = hw::to_compact_json(config);
    const std::string pretty = hw::to_pretty_json(config);
    // Python parses both texts, requires them to be equal in value, and writes each again in its
    // own compact and indented form. With ensure_ascii off, letters outside ASCII stay as they
    // are, so the results can be compared byte for byte.
    auto r = identity_support::run_python(
        "import json,sys\n"
        "a=json.loads(sys.argv[1]); b=json.loads(sys.argv[2]); assert a==b\n"
        "sys.stdout.write(json.dumps(a,separators=(',',':'),ensure_ascii=False)+'\\0'+"
        "json.dumps(a,indent=2,ensure_ascii=False))",
        {compact, pretty});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // The NUL separates the two forms; it cannot occur within either, since JSON escapes control
    // characters.
    EXPECT_EQ(r.out, compact + '\0' + pretty);
  }
  // An empty list stays on one line even in the pretty form, as "[]" and not as a pair of lines.
  EXPECT_EQ(hw::to_compact_json(HwCodecConfig{}),
            "{\"signature\":0,\"ram_encode\":[],\"ram_decode\":[]}");
  EXPECT_EQ(hw::to_pretty_json(HwCodecConfig{}),
            "{\n  \"signature\": 0,\n  \"ram_encode\": [],\n  \"ram_decode\": []\n}");
  EXPECT_NE(hw::to_compact_json(sample()).find("\"priority\":-5,"), std::string::npos);
  EXPECT_NE(hw::to_pretty_json(sample()).find("\"priority\": -5,"), std::string::npos);
}

// The debug text wraps an optional value as Some("mc") and prints None for an absent one. It must
// be pinned exactly because set_config is expected to log it.
TEST(HwCodecJsonTest, DebugTextNamesEveryField) {
  HwCodecConfig config{
      7, {CodecInfo{"a", "mc", DataFormat::VP9, -1, AVHWDeviceType::AV_HWDEVICE_TYPE_CUDA}}, {}};
  EXPECT_EQ(hw::debug_text(config),
            "HwCodecConfig { signature: 7, ram_encode: [CodecInfo { name: \"a\", mc_name: "
            "Some(\"mc\"), format: VP9, priority: -1, hwdevice: AV_HWDEVICE_TYPE_CUDA }], "
            "ram_decode: [] }");
  config.ram_encode[0].mc_name.reset();
  EXPECT_NE(hw::debug_text(config).find("mc_name: None"), std::string::npos);
}

const std::string kEntry =
    R"({"name":"e","format":"H264","priority":1,"hwdevice":"AV_HWDEVICE_TYPE_NONE"})";
// The value that kEntry reads as; the two must be changed together, since the table below pairs
// them.
const CodecInfo kEntryValue{"e", std::nullopt, DataFormat::H264, 1,
                            AVHWDeviceType::AV_HWDEVICE_TYPE_NONE};

// nested(3) gives "[[[]]]", a valid JSON value that is as deep as the argument says.
std::string nested(int depth) {
  return std::string(static_cast<std::size_t>(depth), '[') +
         std::string(static_cast<std::size_t>(depth), ']');
}

TEST(HwCodecJsonTest, ReaderAcceptsTheRecordFormsAndRefusesTheRest) {
  struct Case {
    const char* what;
    std::string text;
    // nullopt means that the reader must refuse the text.
    std::optional<HwCodecConfig> expected;
  };
  // At the top level what is absent takes its default, so {} and [7] are complete records, but an
  // entry must have all four of its fields. Arrays are read by position and may not run over: a
  // fourth top-level element or a fifth one in an entry is refused. Numbers must be plain integers
  // in range: 18446744073709551615 fits the signature and one more does not, 2147483648 is one
  // above the largest priority, and -0 is refused for both. A skipped member is still checked for
  // UTF-8 and depth, with 50 levels accepted and 200 refused.
  const Case cases[] = {
      {"empty object", "{}", HwCodecConfig{}},
      {"empty array", "[]", HwCodecConfig{}},
      {"array with the signature only", "[7]", HwCodecConfig{7, {}, {}}},
      {"array of three", "[7,[" + kEntry + "],[]]", HwCodecConfig{7, {kEntryValue}, {}}},
      {"written form", hw::to_compact_json(sample()), sample()},
      {"pretty form", hw::to_pretty_json(sample()), sample()},
      {"members in any order, white space",
       " {\"ram_decode\" : [ " + kEntry + " ] ,\r\n\t\"signature\":18446744073709551615}\n",
       HwCodecConfig{18446744073709551615u, {}, {kEntryValue}}},
      {"extra members skipped",
       R"({"x":{"y":[1,2]},"ram_encode":[{"mc_name":"m","name":"e","format":"H264",)"
       R"("priority":1,"hwdevice":"AV_HWDEVICE_TYPE_NONE","z":null}]})",
       HwCodecConfig{0, {kEntryValue}, {}}},
      {"entry as an array", R"({"ram_encode":[["e","H264",1,"AV_HWDEVICE_TYPE_NONE"]]})",
       HwCodecConfig{0, {kEntryValue}, {}}},
      {"names as objects holding null",
       R"({"ram_encode":[{"name":"e","format":{"VP9":null},"priority":1,)"
       R"("hwdevice":{"AV_HWDEVICE_TYPE_DRM":null}}]})",
       HwCodecConfig{
           0,
           {CodecInfo{"e", std::nullopt, DataFormat::VP9, 1, AVHWDeviceType::AV_HWDEVICE_TYPE_DRM}},
           {}}},
      {"empty text", "", std::nullopt},
      {"null", "null", std::nullopt},
      {"a lone brace", "{", std::nullopt},
      {"text after the record", "{} x", std::nullopt},
      {"four elements", "[0,[],[],[]]", std::nullopt},
      {"repeated member", R"({"signature":1,"signature":2})", std::nullopt},
      {"negative signature", R"({"signature":-1})", std::nullopt},
      {"minus zero", R"({"signature":-0})", std::nullopt},
      {"fraction", R"({"signature":1.0})", std::nullopt},
      {"exponent", R"({"signature":1e2})", std::nullopt},
      {"signature too large", R"({"signature":18446744073709551616})", std::nullopt},
      {"signature a string", R"({"signature":"1"})", std::nullopt},
      {"list null", R"({"ram_encode":null})", std::nullopt},
      {"entry lacking hwdevice", R"({"ram_encode":[{"name":"e","format":"H264","priority":1}]})",
       std::nullopt},
      {"entry array of three", R"({"ram_encode":[["e","H264",1]]})", std::nullopt},
      {"entry array of five", R"({"ram_encode":[["e","H264",1,"AV_HWDEVICE_TYPE_NONE",1]]})",
       std::nullopt},
      {"priority above i32", R"({"ram_encode":[["e","H264",2147483648,"AV_HWDEVICE_TYPE_NONE"]]})",
       std::nullopt},
      {"priority minus zero", R"({"ram_encode":[["e","H264",-0,"AV_HWDEVICE_TYPE_NONE"]]})",
       std::nullopt},
      {"format in lower case", R"({"ram_encode":[["e","h264",1,"AV_HWDEVICE_TYPE_NONE"]]})",
       std::nullopt},
      {"device past VULKAN", R"({"ram_encode":[["e","H264",1,"AV_HWDEVICE_TYPE_D3D12VA"]]})",
       std::nullopt},
      {"name object with a value", R"({"ram_encode":[["e",{"H264":1},1,"AV_HWDEVICE_TYPE_NONE"]]})",
       std::nullopt},
      {"name object with two keys",
       R"({"ram_encode":[["e",{"H264":null,"VP8":null},1,"AV_HWDEVICE_TYPE_NONE"]]})",
       std::nullopt},
      {"name a number", R"({"ram_encode":[[5,"H264",1,"AV_HWDEVICE_TYPE_NONE"]]})", std::nullopt},
      {"nesting too deep in a skipped member", "{\"x\":" + nested(200) + "}", std::nullopt},
      {"modest nesting in a skipped member", "{\"x\":" + nested(50) + "}", HwCodecConfig{}},
      {"not UTF-8", "{\"x\":\"\xff\"}", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto read = hw::read_config(c.text);
    if (c.expected) {
      // An assertion and not an expectation, because the next line reads the value.
      ASSERT_TRUE(read.has_value()) << read.error().message;
      EXPECT_EQ(*read, *c.expected);
    } else {
      EXPECT_FALSE(read.has_value());
    }
  }
}

// A fixed id, so nothing derived from it varies with the machine that runs the tests.
class FakeMachineUid final : public macsys::MachineUidSource {
 public:
  macsys::Result<std::string> platform_uuid() override {
    return std::string("3D1219C7-C4C5-404A-A1F6-D2A48ADFDA4A");
  }
};

// A private HOME for the record file and the options; fresh hwcodec state.
class HwCodecTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Installed before the configuration is reset, so whatever is loaded afterwards already sees
    // the fixed id. The earlier source is kept because the pointer to uid_ would dangle once the
    // fixture is gone.
    previous_source_ = macsys::set_machine_uid_source(&uid_);
    qem_common::config::test_hooks::reset_config_state();
    hw::test_hooks::reset_hwcodec_state();
  }
  void TearDown() override {
    hw::test_hooks::reset_hwcodec_state();
    // Drops the sleep function of the finished test, which may hold references to local variables
    // of its body.
    hw::test_hooks::set_check_environment({});
    qem_common::config::test_hooks::reset_config_state();
    macsys::set_machine_uid_source(previous_source_);
  }
  std::filesystem::path config_dir() const {
    return home_.path() / "Library/Preferences/com.tindrak.Zandorix";
  }
  std::filesystem::path file() const { return config_dir() / "Zandorix_hwcodec.toml"; }
  // The inode number, which changes when a store puts a new file in place of the old one; 0 stands
  // for a file that cannot be found.
  unsigned long file_identity() const {
    struct stat st;
    return ::stat(file().c_str(), &st) == 0 ? static_cast<unsigned long>(st.st_ino) : 0;
  }
  // The `config` string of the file as tomllib reads it.
  std::string stored_json() const {
    // The assertion inside the script makes a key other than config end Python with an error,
    // which the exit code check then reports.
    auto r = identity_support::run_python(
        "import sys,tomllib\nd=tomllib.load(open(sys.argv[1],'rb'))\nassert list(d)==['config']\n"
        "sys.stdout.write(d['config'])",
        {file().string()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
  }

  identity_support::TempDir home_;
  // Declared after home_, whose path it needs. HOME is thus already redirected when SetUp resets
  // the state, and it is restored before the folder is removed.
  identity_support::ScopedEnv env_{"HOME", home_.path().string()};
  FakeMachineUid uid_;
  macsys::MachineUidSource* previous_source_ = nullptr;
};

TEST_F(HwCodecTest, SetConfigHoldsStoresAndFlagsTheRecord) {
  EXPECT_EQ(hw::get_config(), std::nullopt);
  EXPECT_FALSE(hw::is_config_set_by_ipc());
  // Has to exist before the call whose messages it is to collect.
  Capture log;
  hw::set_config(hw::to_compact_json(sample()));
  EXPECT_TRUE(log.contains("set hwcodec config"));
  EXPECT_TRUE(log.contains(hw::debug_text(sample())));
  EXPECT_TRUE(hw::is_config_set_by_ipc());
  EXPECT_EQ(hw::get_config(), sample());
  EXPECT_EQ(stored_json(), hw::to_pretty_json(sample()));
  // TOML drops the newline right after the opening quotes, so the stored string begins with the
  // brace and equals the pretty JSON exactly.
  EXPECT_TRUE(identity_support::read_file(file()).starts_with("config = '''\n{\n"));
  struct stat st;
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  // Only the permission bits are compared: read and write for the owner and nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A name holding three single quotes still round-trips through the file.
  HwCodecConfig quoted{
      1,
      {CodecInfo{"a'''b", std::nullopt, DataFormat::VP8, 0, AVHWDeviceType::AV_HWDEVICE_TYPE_QSV}},
      {}};
  // A TOML literal string cannot contain three single quotes in a row, so this name needs another
  // form of quoting; the check goes through a TOML reader and so does not depend on which one.
  hw::set_config(hw::to_compact_json(quoted));
  EXPECT_EQ(stored_json(), hw::to_pretty_json(quoted));
}

TEST_F(HwCodecTest, UnreadableJsonKeepsThePreviousRecordAndFile) {
  Capture log;
  // The first bad text comes while nothing is held, so it must leave no flag, no record and no
  // file.
  hw::set_config("{");
  EXPECT_FALSE(hw::is_config_set_by_ipc());
  EXPECT_EQ(hw::get_config(), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(file()));
  EXPECT_TRUE(log.contains("Ignoring unreadable hwcodec config"));

  hw::set_config(hw::to_compact_json(sample()));
  // Taken after a good store; an unchanged number below shows that the bad texts did not replace
  // the file.
  const unsigned long before = file_identity();
  for (const char* bad : {"", "null", "{", "{} x", "[0,[],[],[]]"}) {
    hw::set_config(bad);
    EXPECT_EQ(hw::get_config(), sample()) << bad;
    EXPECT_EQ(file_identity(), before) << bad;
  }
  // Well-formed empty records do replace it.
  hw::set_config("{}");
  EXPECT_EQ(hw::get_config(), HwCodecConfig{});
}

TEST_F(HwCodecTest, AFileFromAnEarlierRunIsNotARecordOfThisProcess) {
  hw::set_config(hw::to_compact_json(sample()));
  // Clears only what is held in memory and leaves the file on disk, so the empty result below
  // shows that get_config does not fall back to the file.
  hw::test_hooks::reset_hwcodec_state();  // a new process
  ASSERT_TRUE(std::filesystem::exists(file()));
  EXPECT_EQ(hw::get_config(), std::nullopt);
}

TEST_F(HwCodecTest, AFailedStoreIsLoggedAndTheRecordStillHeld) {
  std::filesystem::create_directories(config_dir().parent_path());
  // A plain file where the folder should be makes its creation fail. The parent has to be created
  // first, or this file could not be written either.
  identity_support::write_file(config_dir(), "not a directory");
  Capture log;
  hw::set_config(hw::to_compact_json(sample()));
  EXPECT_TRUE(log.contains("Failed to store _hwcodec config: Failed to create directory"));
  // The record held in memory does not depend on the store, so the process goes on with the new
  // one.
  EXPECT_EQ(hw::get_config(), sample());
}

TEST_F(HwCodecTest, GetConfigCopiesEveryFieldOfEveryEntry) {
  HwCodecConfig with_mc = sample();
  // The entries of sample() have no mc_name, so without this a copy that lost the field would
  // still compare equal.
  with_mc.ram_decode[0].mc_name = "second name";
  const auto copy = hw::clone_codec_list(with_mc.ram_decode);
  EXPECT_EQ(copy, with_mc.ram_decode);
}

// --- the check child ----------------------------------------------------------

// Blocks until a child of this process has ended, without reaping it, so the code
// under test sees it ended at its next non-blocking query. Returns at once when no
// child is left.
void wait_for_child_end() {
  siginfo_t info{};
  // Only an interrupted wait is repeated; any other error, such as having no child, ends the loop,
  // so this cannot hang without a child.
  while (::waitid(P_ALL, 0, &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
}

// Runs the check against small shell scripts in place of the real executable. The injected sleep
// function stands in for the real pauses, so thirty polls of a second take no time, and a test
// decides there how far the child has got when the next query comes.
class HwCodecCheckTest : public HwCodecTest {
 protected:
  std::filesystem::path script(const std::string& name, const std::string& body) {
    auto p = dir_.path() / name;
    identity_support::write_file(p, "#!/bin/sh\n" + body);
    // The owner's execute permission is needed for the script to be started as a program.
    std::filesystem::permissions(p, std::filesystem::perms::owner_all);
    return p;
  }
  // The function often captures variables of the test by reference, so these must live until the
  // check has ended.
  void use(const std::filesystem::path& exe, std::function<void(std::chrono::milliseconds)> sleep) {
    hw::test_hooks::set_check_environment({exe, std::move(sleep)});
  }

  identity_support::TempDir dir_;
};

TEST_F(HwCodecCheckTest, ChildThatEndsIsReportedWithItsStatus) {
  const auto out = dir_.path() / "seen";
  identity_support::ScopedEnv marker("HWCODEC_TEST_MARKER", "inherited");
  // The script writes its argument count, its first argument and a variable from the environment,
  // so a single line shows both the exact command line and that the environment is passed on.
  const auto exe =
      script("child", "echo \"$# $1 $HWCODEC_TEST_MARKER\" > '" + out.string() + "'\nexit 7\n");
  std::vector<std::chrono::milliseconds> pauses;
  // Waiting here for the child's end makes the very first query find it, so the number of pauses
  // does not depend on the speed of the machine.
  use(exe, [&](std::chrono::milliseconds d) {
    pauses.push_back(d);
    wait_for_child_end();
  });
  Capture log;
  hw::run_check_child();
  EXPECT_TRUE(log.contains("Check hwcodec config, exit with: exit status: 7"));
  EXPECT_EQ(identity_support::read_file(out), "1 --check-hwcodec-config inherited\n");
  // One poll found it ended, then the 30 ms pause.
  EXPECT_EQ(pauses, (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(1000),
                                                            std::chrono::milliseconds(30)}));
}

TEST_F(HwCodecCheckTest, ChildThatNeverEndsIsKilledAfterTheThirtiethPoll) {
  // exec replaces the shell, so the kill hits sleep itself and does not leave it running as an
  // orphan.
  const auto exe = script("stuck", "exec /bin/sleep 600\n");
  std::vector<std::chrono::milliseconds> pauses;
  use(exe, [&](std::chrono::milliseconds d) {
    pauses.push_back(d);
    // The long pauses return at once while the child still runs. At the short pause the kill has
    // been sent, and waiting for its effect lets the query that follows find the child ended.
    if (d == std::chrono::milliseconds(30)) wait_for_child_end();  // reaped right after
  });
  Capture log;
  hw::run_check_child();
  // Thirty polls of 1000 ms and the one pause of 30 ms after the kill.
  ASSERT_EQ(pauses.size(), 31u);
  EXPECT_EQ(std::count(pauses.begin(), pauses.end(), std::chrono::milliseconds(1000)), 30);
  EXPECT_EQ(pauses.back(), std::chrono::milliseconds(30));
  EXPECT_TRUE(log.contains("Check hwcodec config, exit with: signal: 9 (SIGKILL)"));
}

TEST_F(HwCodecCheckTest, KilledChildNotYetReapedIsWaitedFor) {
  const auto exe = script("stuck", "exec /bin/sleep 600\n");
  // Returns at once even after the kill, so whether the child has already ended at the next query
  // is left to the system.
  use(exe, [](std::chrono::milliseconds) {});
  Capture log;
  hw::run_check_child();
  // Either the query after the pause found it ended, or the blocking wait did.
  const bool direct = log.contains("Check hwcodec config, exit with: signal: 9 (SIGKILL)");
  const bool waited =
      log.contains("Check hwcodec config, status not ready yet, let's really wait") &&
      log.contains("Check hwcodec config, wait result: Ok(signal: 9 (SIGKILL))");
  // Exactly one of the two paths must be logged; both or neither is a failure.
  EXPECT_TRUE(direct != waited);
}

TEST_F(HwCodecCheckTest, ChildThatCannotStartEndsTheCheckSilently) {
  int pauses = 0;
  use(dir_.path() / "missing", [&](std::chrono::milliseconds) { ++pauses; });
  Capture log;
  hw::run_check_child();
  // No pause at all shows that the check gave up before its first poll.
  EXPECT_EQ(pauses, 0);
  EXPECT_EQ(log.count("Check hwcodec config"), 0u);
  use(dir_.path() / "", [&](std::chrono::milliseconds) { ++pauses; });  // no file name
  hw::run_check_child();
  EXPECT_EQ(pauses, 0);
}

TEST_F(HwCodecCheckTest, StartCheckRunsAtMostOnceAndOnlyWhenAllowed) {
  const auto runs = dir_.path() / "runs";
  const auto exe = script("child", "echo run >> '" + runs.string() + "'\nexit 0\n");
  use(exe, [](std::chrono::milliseconds) { wait_for_child_end(); });
  // Each run of the script appends one line, so the number of newlines is the number of children
  // started.
  const auto run_count = [&] {
    const std::string text = identity_support::read_file(runs);
    return std::count(text.begin(), text.end(), '\n');
  };

  qem_common::config::Config2::set_option("enable-hwcodec", "N");
  hw::start_check();
  // The check goes on after start_check returns, so the runs may be counted only once it has
  // ended.
  hw::test_hooks::wait_for_checks();
  EXPECT_EQ(run_count(), 0);  // and the once-guard is not used up

  // "N" is the value that forbids the check. The first of these values starts the one child and
  // uses up the guard, so the count stays at 1 for the two that follow.
  for (const char* value : {"n", "no", ""}) {
    qem_common::config::Config2::set_option("enable-hwcodec", value);
    hw::start_check();
    hw::test_hooks::wait_for_checks();
    EXPECT_EQ(run_count(), 1) << value;
  }

  // A record that arrived over IPC stops it too, even with the guard unused.
  hw::test_hooks::reset_hwcodec_state();
  hw::set_config("{}");
  hw::start_check();
  hw::test_hooks::wait_for_checks();
  EXPECT_EQ(run_count(), 1);
}

TEST_F(HwCodecCheckTest, ConcurrentStartsStartOneChild) {
  const auto runs = dir_.path() / "runs";
  const auto exe = script("child", "echo run >> '" + runs.string() + "'\nexit 0\n");
  use(exe, [](std::chrono::milliseconds) { wait_for_child_end(); });
  std::vector<std::thread> threads;
  // Eight threads race for the guard. The option is unset after the reset in SetUp, which allows
  // the check, so exactly one of them must start a child.
  for (int i = 0; i < 8; ++i) threads.emplace_back([] { hw::start_check(); });
  // All threads have to be joined before waiting for the checks, or a late start could be missed
  // by the wait.
  for (auto& t : threads) t.join();
  hw::test_hooks::wait_for_checks();
  EXPECT_EQ(identity_support::read_file(runs), "run\n");
}

}  // namespace
