// Trusted devices: the JSON text, the 90-day rule, the size limit, the sealed list
// in Config2 and its cache.

#include <gtest/gtest.h>

#include <limits>

#include "identity_fixture.hpp"
#include "qem_common/config/config.hpp"
#include "qem_common/config/trusted_device.hpp"
#include "qem_common/log.hpp"

namespace {

using namespace qem_common::config;
using identity_test::IdentityFixture;
using identity_test::kOtherUid;
using identity_test::kUid;
using qem_common::log::Capture;
using List = std::vector<TrustedDevice>;

constexpr std::int64_t kNow = 1'700'000'000'000;

// Id and platform are fixed, so two devices from here are equal exactly when hwid, time and name
// are.
TrustedDevice device(std::string hwid, std::int64_t time = kNow, std::string name = "Peer") {
  return TrustedDevice{std::move(hwid), time, "123456789", std::move(name), "Mac OS"};
}

TEST(TrustedDeviceJsonTest, WriterIsCompactInFieldOrder) {
  EXPECT_EQ(TrustedDevice::list_to_json({}), "[]");
  // Hardware ids are written as byte values, so "hw" becomes [104,119]. In the text fields, quotes
  // and control characters are escaped, while the UTF-8 bytes of "ä" pass through unchanged.
  EXPECT_EQ(TrustedDevice::list_to_json({TrustedDevice{"hw", -5, "i\"d", "n\n\x01", "p\xc3\xa4"},
                                         TrustedDevice{"", 0, "", "", ""}}),
            "[{\"hwid\":[104,119],\"time\":-5,\"id\":\"i\\\"d\",\"name\":\"n\\n\\u0001\","
            "\"platform\":\"p\xc3\xa4\"},"
            "{\"hwid\":[],\"time\":0,\"id\":\"\",\"name\":\"\",\"platform\":\"\"}]");
  // Python's reader agrees on every value.
  const std::string text = TrustedDevice::list_to_json(
      {TrustedDevice{std::string("\x00\xff", 2), std::numeric_limits<std::int64_t>::min(), "\\",
                     "tab\there", "\xe2\x82\xac"}});
  auto r = identity_support::run_python(
      "import json,sys\nprint(json.dumps(json.loads(sys.stdin.read()), ensure_ascii=True))", {},
      text);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "[{\"hwid\": [0, 255], \"time\": -9223372036854775808, \"id\": \"\\\\\", \"name\": "
            "\"tab\\there\", \"platform\": \"\\u20ac\"}]\n");
}

// nullopt means that the whole text is refused, which differs from the empty list that "[]" gives.
struct ReadCase {
  const char* what;
  std::string text;
  std::optional<List> expected;
};

TEST(TrustedDeviceJsonTest, ReaderAcceptsBothElementFormsAndNothingElse) {
  const TrustedDevice d{"\x01\x02", 7, "id", "name", "plat"};
  const std::string obj = R"({"hwid":[1,2],"time":7,"id":"id","name":"name","platform":"plat"})";
  // An element is either an object, with keys in any order and unknown keys skipped, or an array
  // of exactly five values in field order. One bad element refuses the whole text: there is no
  // partial list. The bounds are tried from both sides, such as hwid bytes -1 and 256, and a time
  // one above the largest signed 64-bit value.
  const ReadCase cases[] = {
      {"empty list", "[]", List{}},
      {"white space around", " \n\t[ ]\r\n", List{}},
      {"object as written", "[" + obj + "]", List{d}},
      {"object keys in another order",
       R"([{"platform":"plat","name":"name","id":"id","time":7,"hwid":[1,2]}])", List{d}},
      {"extra key skipped",
       R"([{"hwid":[1,2],"extra":{"deep":[1,[2,{"x":null}]]},"time":7,"id":"id","name":"name","platform":"plat"}])",
       List{d}},
      {"array element", R"([[[1,2],7,"id","name","plat"]])", List{d}},
      {"both forms mixed", "[" + obj + R"(,[[1,2],7,"id","name","plat"]])", List{d, d}},
      {"hwid as a string", R"([["h\u00e4",7,"id","name","plat"]])",
       List{TrustedDevice{"h\xc3\xa4", 7, "id", "name", "plat"}}},
      {"smallest time", R"([[[],-9223372036854775808,"","",""]])",
       List{TrustedDevice{"", std::numeric_limits<std::int64_t>::min(), "", "", ""}}},
      {"missing platform", R"([{"hwid":[1,2],"time":7,"id":"id","name":"name"}])", std::nullopt},
      {"repeated key",
       R"([{"hwid":[1,2],"time":7,"time":8,"id":"id","name":"name","platform":"plat"}])",
       std::nullopt},
      {"hwid byte 256", R"([[[256],7,"id","name","plat"]])", std::nullopt},
      {"hwid byte -1", R"([[[-1],7,"id","name","plat"]])", std::nullopt},
      {"hwid a number", R"([[5,7,"id","name","plat"]])", std::nullopt},
      {"time above the range", R"([[[],9223372036854775808,"id","name","plat"]])", std::nullopt},
      {"time a fraction", R"([[[],7.5,"id","name","plat"]])", std::nullopt},
      {"id a number", R"([[[],7,5,"name","plat"]])", std::nullopt},
      {"four values", R"([[[],7,"id","name"]])", std::nullopt},
      {"six values", R"([[[],7,"id","name","plat","x"]])", std::nullopt},
      {"element a number", "[5]", std::nullopt},
      {"trailing comma", "[" + obj + ",]", std::nullopt},
      {"text after the list", "[] x", std::nullopt},
      {"two lists", "[][]", std::nullopt},
      {"an object", "{}", std::nullopt},
      {"empty text", "", std::nullopt},
      {"cut short", "[" + obj, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(TrustedDevice::list_from_json(c.text), c.expected);
  }
}

TEST(TrustedDeviceAgeTest, NinetyDaysToTheMillisecondWithoutOverflow) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // Times in the future are never expired here. The row kMax - kMaxAgeMs + 1 is the smallest time
  // for which time + kMaxAgeMs would overflow, by one. The lowest time breaks the other form,
  // since kNow minus it is above kMax. A comparison that passes both rows has to avoid both
  // overflows.
  const std::pair<std::int64_t, bool> cases[] = {
      {kNow, false},
      {kNow - trusted_devices::kMaxAgeMs, false},     // exactly 90 days: stays
      {kNow - trusted_devices::kMaxAgeMs - 1, true},  // one millisecond older
      {kMax, false},                                  // no overflow
      {kMax - trusted_devices::kMaxAgeMs + 1, false},
      {std::numeric_limits<std::int64_t>::min(), true},
  };
  for (const auto& [time, expired] : cases) {
    EXPECT_EQ(trusted_devices::is_expired(device("h", time), kNow), expired) << time;
  }
  List list = {device("a", kNow - trusted_devices::kMaxAgeMs - 1), device("b"), device("c", 0),
               device("d", kNow - 1)};
  // The list is pruned in place and the count of removed entries returned: "a" is one millisecond
  // too old and "c" dates from time 0, while "b" and "d" stay in their order.
  EXPECT_EQ(trusted_devices::drop_expired(list, kNow), 2u);
  EXPECT_EQ(list, (List{device("b"), device("d", kNow - 1)}));
}

// Runs the list through Config2 with the clock fixed at kNow, so that ages are exact to the
// millisecond. What is stored is opened and sealed by the oracle functions and not by the code
// under test, so a fault common to its sealing and opening would still show.
class TrustedDevicesTest : public IdentityFixture {
 protected:
  void SetUp() override {
    IdentityFixture::SetUp();
    test_hooks::set_trusted_devices_clock([] { return kNow; });
  }
  // A new process, whose clock still reads kNow.
  void restart_now() {
    restart();
    test_hooks::set_trusted_devices_clock([] { return kNow; });
  }
  // The stored list as PyNaCl opens it.
  std::optional<std::string> stored_json() const {
    return oracle_open(kUid, Config2::load().trusted_devices);
  }
  // Puts a text into the record as it is, going round the pruning and sealing of
  // set_trusted_devices. The check at the end shows that it was stored unchanged.
  void store_sealed_text(const std::string& text) {
    Config2 record = Config2::get();
    record.trusted_devices = text;
    Config2::set(record);
    ASSERT_EQ(Config2::load().trusted_devices, text);
  }
};

TEST_F(TrustedDevicesTest, SaveSealsTheListAndLoadGivesItBack) {
  Config2::set_trusted_devices({device("hw-1"), device("hw-2")});
  EXPECT_EQ(stored_json(), TrustedDevice::list_to_json({device("hw-1"), device("hw-2")}));
  EXPECT_EQ(Config2::get_trusted_devices(), (List{device("hw-1"), device("hw-2")}));
  EXPECT_EQ(Config2::get_trusted_devices_json(),
            TrustedDevice::list_to_json({device("hw-1"), device("hw-2")}));
  // After the restart the answer has to come from the stored text, not from a list still in
  // memory.
  restart_now();
  EXPECT_EQ(Config2::get_trusted_devices(), (List{device("hw-1"), device("hw-2")}));

  // Clearing stores the sealed empty list, not the empty text.
  Config2::set_trusted_devices({});
  EXPECT_EQ(stored_json(), "[]");
  EXPECT_TRUE(Config2::get_trusted_devices().empty());
}

TEST_F(TrustedDevicesTest, SaveDropsExpiredEntries) {
  Config2::set_trusted_devices(
      {device("old", kNow - trusted_devices::kMaxAgeMs - 1), device("new")});
  EXPECT_EQ(stored_json(), TrustedDevice::list_to_json({device("new")}));
}

TEST_F(TrustedDevicesTest, ExpiredEntriesFoundByALoadLeaveTheFileAtOnce) {
  const List stored = {device("old", kNow - trusted_devices::kMaxAgeMs - 1), device("new")};
  // Sealing with the oracle is how an expired entry gets into storage, since set_trusted_devices
  // would drop it before saving.
  store_sealed_text(oracle_seal(kUid, TrustedDevice::list_to_json(stored)));
  restart_now();
  // No save is called after this read, so the pruned list found in storage next was written by the
  // read itself.
  EXPECT_EQ(Config2::get_trusted_devices(), List{device("new")});
  EXPECT_EQ(stored_json(), TrustedDevice::list_to_json({device("new")}));
}

TEST_F(TrustedDevicesTest, StoredTextsThatGiveNoList) {
  struct Case {
    const char* what;
    std::function<std::string()> text;
  };
  const Case cases[] = {
      {"nothing ever saved", [] { return std::string(); }},
      {"plain JSON, not sealed", [] { return TrustedDevice::list_to_json({device("hw")}); }},
      {"sealed on another machine",
       [] { return oracle_seal(kOtherUid, TrustedDevice::list_to_json({device("hw")})); }},
      {"sealed, but not a list", [] { return oracle_seal(kUid, "{\"not\":\"a list\"}"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts in a new process, so a list cached for the case before cannot answer for
    // this one.
    restart_now();
    const std::string text = c.text();
    store_sealed_text(text);
    const unsigned long before = file_identity("2");
    // Asked twice because the second call may be answered from what the first left behind. Both
    // must give an empty list, and neither may rewrite the file.
    EXPECT_TRUE(Config2::get_trusted_devices().empty());
    EXPECT_TRUE(Config2::get_trusted_devices().empty());
    EXPECT_EQ(file_identity("2"), before);  // the stored text stays until the next save
    EXPECT_EQ(Config2::get().trusted_devices, text);
  }
}

TEST_F(TrustedDevicesTest, RemoveByHardwareIdAlwaysSavesAgain) {
  Config2::set_trusted_devices({device("hw-1"), device("hw-2"), device("hw-3")});
  Config2::remove_trusted_devices({"hw-1", "hw-3"});
  EXPECT_EQ(Config2::get_trusted_devices(), List{device("hw-2")});

  const std::string before = Config2::load().trusted_devices;
  // Ids are compared whole: "hw-2x" extends the stored "hw-2" and "hw-" is a prefix of it, so none
  // of the three removes anything.
  Config2::remove_trusted_devices({"hw-9", "hw-2x", "hw-"});
  const std::string after = Config2::load().trusted_devices;
  // The save happens even though nothing was removed: the sealed text differs while the list
  // inside it is the same.
  EXPECT_NE(after, before);  // new nonce
  EXPECT_EQ(oracle_open(kUid, after), oracle_open(kUid, before));
}

// The limit applies to the bytes of the JSON text, not to the number of devices, so a single
// device with a long name is enough to pass it.
TEST_F(TrustedDevicesTest, ListsOverTheSizeLimitAreRefused) {
  Config2::set_trusted_devices({device("kept")});
  const std::string before = Config2::load().trusted_devices;
  // One device whose JSON text is exactly the limit plus the given bytes.
  const auto sized = [](std::size_t total) {
    // The JSON text is measured once with an empty name. Each 'n' then adds exactly one byte, as
    // it needs no escape, so a name of total - overhead letters gives the wanted size.
    const std::size_t overhead = TrustedDevice::list_to_json({device("big", kNow, "")}).size();
    return device("big", kNow, std::string(total - overhead, 'n'));
  };
  // Checks the helper before relying on it: the limit is 1'048'576 bytes, and this text is one
  // byte longer.
  ASSERT_EQ(TrustedDevice::list_to_json({sized(trusted_devices::kMaxJsonBytes + 1)}).size(),
            1'048'577u);
  Capture log;
  Config2::set_trusted_devices({sized(trusted_devices::kMaxJsonBytes + 1)});
  EXPECT_TRUE(log.contains("Trusted devices too large: 1048577"));
  // A refused save changes nothing: the stored text is the same byte for byte, without even a new
  // nonce, and the earlier list is still the answer.
  EXPECT_EQ(Config2::load().trusted_devices, before);
  EXPECT_EQ(Config2::get_trusted_devices(), List{device("kept")});

  Config2::set_trusted_devices({sized(trusted_devices::kMaxJsonBytes)});
  EXPECT_EQ(Config2::get_trusted_devices(), List{sized(trusted_devices::kMaxJsonBytes)});
  // Loading has to accept the same boundary as saving; otherwise a list of exactly the limit would
  // be saved and then lost at the next start.
  restart_now();
  EXPECT_EQ(Config2::get_trusted_devices(), List{sized(trusted_devices::kMaxJsonBytes)});
}

// A record replaced as a whole (the configuration sync) brings its own list; the
// list cached before must neither answer for it nor overwrite it.
TEST_F(TrustedDevicesTest, ReplacedRecordIsNotAnsweredOrOverwrittenFromTheCache) {
  Config2::set_trusted_devices({device("local")});
  // This read makes sure that the old list is cached before the record is replaced.
  ASSERT_EQ(Config2::get_trusted_devices(), List{device("local")});

  Config2 synced = Config2::get();
  synced.trusted_devices =
      oracle_seal(kUid, TrustedDevice::list_to_json({device("synced-1"), device("synced-2")}));
  ASSERT_TRUE(Config2::set(synced));
  EXPECT_EQ(Config2::get_trusted_devices(), (List{device("synced-1"), device("synced-2")}));

  // The removal has to start from the synced list. Started from the cached one, it would store
  // "local" again and lose "synced-2".
  Config2::remove_trusted_devices({"synced-1"});
  EXPECT_EQ(stored_json(), TrustedDevice::list_to_json({device("synced-2")}));
}

TEST_F(TrustedDevicesTest, HardwareIdGivenAsAStringIsWrittenBackAsNumbers) {
  // The stored element uses the string form for the hwid and carries an unknown key, "x"; reading
  // accepts both.
  store_sealed_text(oracle_seal(kUid, R"([{"hwid":"ab","time":)" + std::to_string(kNow) +
                                          R"(,"id":"1","name":"n","platform":"p","x":1}])"));
  EXPECT_EQ(Config2::get_trusted_devices(), List{(TrustedDevice{"ab", kNow, "1", "n", "p"})});
  // An empty removal changes no entry but still saves, which rewrites the text in the writer's
  // form: "ab" becomes [97,98] and the key "x" is gone.
  Config2::remove_trusted_devices({});
  EXPECT_EQ(stored_json(), "[{\"hwid\":[97,98],\"time\":" + std::to_string(kNow) +
                               ",\"id\":\"1\",\"name\":\"n\",\"platform\":\"p\"}]");
}

}  // namespace
