/*
 * Checks how tagged messages of the form {"t":name,"c":content} are read and written. Most checks
 * work on text: decode_message turns a document into a Data value, and encode_message writes that
 * value back in one canonical form to compare. A hand-written table fixes what is accepted or
 * refused, samples() feeds the round trip and the comparison with Python, and Generator supplies
 * random contents. Member order matters throughout: content after the tag can be read in place,
 * while content before it must be buffered until the tag tells its type, so both routes are
 * exercised.
 */
#include "libzandorix/ipc/data.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "python_oracle.hpp"

namespace {

using libzandorix::ipc::Data;
using libzandorix::ipc::decode_message;
using libzandorix::ipc::encode_message;
using qem_common::json::Output;
using qem_common::json::SharedBytes;

// Each call writes into a fresh Output, so no text carries over from one message to the next.
std::string encode(const Data& d) {
  Output out;
  encode_message(d, out);
  return out.str();
}

// "refused", or the canonical text of the decoded message.
std::string decode(std::string_view text) {
  // The error is dropped here, so a row that goes through this helper shows that a document is
  // refused but not why.
  auto d = decode_message(text);
  if (!d) return "refused";
  return encode(*d);
}

// One string can hold both outcomes because canonical text starts with a brace and so cannot be
// mistaken for the word "refused".
struct Doc {
  std::string json;
  std::string expect;  // canonical text, or "refused"
};

TEST(DataEnvelopeTest, DocumentsDecodeOrAreRefused) {
  const std::string R = "refused";
  // The canonical unit message has no "c" member, so input with an explicit null content comes
  // back shorter than it went in.
  const std::string close = R"({"t":"Close"})";
  // Number rows sit on the edges of the types: ClickTime takes 9223372036854775807 and refuses the
  // next integer, and UserSid does the same at 4294967295. The spelling counts as well as the
  // value, so 1.0, 1e3 and -0 are refused although they are whole. Where null is a valid content,
  // as for SystemInfo, a missing "c" means null and is written back as an explicit null; ClickTime
  // has no such empty state and is refused.
  const Doc docs[] = {
      // the unit message in every accepted form
      {R"({"t":"Close"})", close},
      {R"({"t":"Close","c":null})", close},
      {R"({"c":null,"t":"Close"})", close},
      {R"({"t":{"Close":null}})", close},
      {R"(["Close",null])", close},
      {R"({"x":[1,{}],"t":"Close","y":2})", close},
      {" { \"x\" :\n[1, {}] ,\t\"t\"\r: \"Close\" , \"y\" : 2 } \n", close},
      {R"({"t":"Close"}   )", close},
      {"{\"t\":\"\\u0043lose\"}", close},
      {"{\"\\u0074\":\"Close\"}", close},
      // refusals of unit content and envelope shape
      {R"({"t":"Close","c":0})", R},
      {R"({"t":"Close","c":{}})", R},
      {R"({"t":"Close","c":[]})", R},
      {R"(["Close"])", R},
      {R"([])", R},
      {R"(["Close",null,1])", R},
      {R"(["Close",null,])", R},
      {R"([{"Close":null},null])", R},
      {R"("Close")", R},
      {R"(7)", R},
      {R"(null)", R},
      {R"({"t":"close"})", R},
      {R"({"t":7})", R},
      {R"({"t":{"Close":0}})", R},
      {R"({"t":{"Close":{}}})", R},
      {R"({"t":{"Close":null,"x":null}})", R},
      {R"({"t":{}})", R},
      {R"({"t":"Close"} x)", R},
      {R"({"t":"Close"}{})", R},
      {"", R},
      {"   \n", R},
      {R"({"t":"Close")", R},
      {R"({"t":"Close",})", R},
      // missing content per variant
      {R"({"t":"SystemInfo"})", R"({"t":"SystemInfo","c":null})"},
      {R"({"t":"ClickTime"})", R},
      {R"({"t":"ChatMessage"})", R},
      {R"({"t":"NatType"})", R"({"t":"NatType","c":null})"},
      {R"({"t":"NatType","c":-1})", R"({"t":"NatType","c":-1})"},
      {R"({"t":"ClipboardFileEnabled"})", R},
      {R"({"t":"SocksWs"})", R"({"t":"SocksWs","c":null})"},
      {R"({"t":"SocksWs","c":[null,""]})", R"({"t":"SocksWs","c":[null,""]})"},
      {R"({"t":"SyncConfig"})", R"({"t":"SyncConfig","c":null})"},
      {R"({"c":null,"t":"SyncConfig"})", R"({"t":"SyncConfig","c":null})"},
      {R"({"t":"Options"})", R"({"t":"Options","c":null})"},
      {R"({"t":"HasNoActiveConns"})", R"({"t":"HasNoActiveConns","c":null})"},
      {R"({"t":"RawMessage"})", R},
      {R"({})", R},
      {R"({"c":1})", R},
      // repeated members
      {R"({"t":"Close","t":"Close"})", R},
      {R"({"t":"Test","c":null,"c":null})", R},
      {R"({"c":null,"c":null,"t":"Test"})", R},
      {R"({"c":null,"t":"Test","t":"Test"})", R},
      {R"({"x":1,"x":2,"t":"Test"})", R"({"t":"Test"})"},
      // integers
      {R"({"t":"ClickTime","c":9223372036854775807})",
       R"({"t":"ClickTime","c":9223372036854775807})"},
      {R"({"t":"ClickTime","c":-9223372036854775808})",
       R"({"t":"ClickTime","c":-9223372036854775808})"},
      {R"({"t":"ClickTime","c":9223372036854775808})", R},
      {R"({"t":"ClickTime","c":-9223372036854775809})", R},
      {R"({"t":"ClickTime","c":18446744073709551616})", R},
      {R"({"t":"ClickTime","c":1.0})", R},
      {R"({"t":"ClickTime","c":1e3})", R},
      {R"({"t":"ClickTime","c":-0})", R},
      {R"({"t":"ClickTime","c":05})", R},
      {R"({"t":"ClickTime","c":+5})", R},
      {R"({"t":"ClickTime","c":"5"})", R},
      {R"({"t":"UserSid","c":4294967295})", R"({"t":"UserSid","c":4294967295})"},
      {R"({"t":"UserSid","c":null})", R"({"t":"UserSid","c":null})"},
      {R"({"t":"UserSid","c":4294967296})", R},
      {R"({"t":"UserSid","c":-1})", R},
      {R"({"t":"NatType","c":-2147483648})", R"({"t":"NatType","c":-2147483648})"},
      {R"({"t":"NatType","c":2147483648})", R},
      {R"({"t":"VideoConnCount","c":18446744073709551615})",
       R"({"t":"VideoConnCount","c":18446744073709551615})"},
      {R"({"t":"VideoConnCount","c":-1})", R},
      {R"({"t":"ControllingSessionCount","c":null})", R},
      {R"({"t":"ControllingSessionCount","c":3})", R"({"t":"ControllingSessionCount","c":3})"},
      // byte strings and byte buffers
      {R"({"t":"RawMessage","c":[]})", R"({"t":"RawMessage","c":[]})"},
      {R"({"t":"RawMessage","c":[0, 255]})", R"({"t":"RawMessage","c":[0,255]})"},
      {R"({"t":"RawMessage","c":[256]})", R},
      {R"({"t":"RawMessage","c":[-1]})", R},
      {R"({"t":"RawMessage","c":[1.5]})", R},
      {R"({"t":"RawMessage","c":[true]})", R},
      {R"({"t":"RawMessage","c":"ab"})", R},
      {R"({"t":"RawMessage","c":[1,]})", R},
      {R"({"t":"RemoveTrustedDevices","c":[[1,2],"ab",[]]})",
       R"({"t":"RemoveTrustedDevices","c":[[1,2],[97,98],[]]})"},
      {R"({"t":"RemoveTrustedDevices","c":[]})", R"({"t":"RemoveTrustedDevices","c":[]})"},
      {R"({"t":"RemoveTrustedDevices","c":null})", R},
      {"{\"t\":\"RemoveTrustedDevices\",\"c\":[\"a\tb\"]}",
       R"({"t":"RemoveTrustedDevices","c":[[97,9,98]]})"},
      {"{\"c\":[\"a\tb\"],\"t\":\"RemoveTrustedDevices\"}", R},
      {R"({"t":"RemoveTrustedDevices","c":["\ud800"]})",
       R"({"t":"RemoveTrustedDevices","c":[[237,160,128]]})"},
      {R"({"c":["\ud800"],"t":"RemoveTrustedDevices"})", R},
      // tuples
      {R"({"t":"Config","c":["k",null]})", R"({"t":"Config","c":["k",null]})"},
      {R"({"t":"Config","c":["id",null]})", R"({"t":"Config","c":["id",null]})"},
      {R"({"t":"Config","c":["k","v"]})", R"({"t":"Config","c":["k","v"]})"},
      {R"({"t":"Config","c":["k"]})", R},
      {R"({"t":"Config","c":[]})", R},
      {R"({"t":"Config","c":["k","v","x"]})", R},
      {R"({"c":["k","v","x"],"t":"Config"})", R},
      {R"({"t":"Config","c":["k",1]})", R},
      {R"({"t":"Config","c":null})", R},
      {R"({"t":"OnlineStatus","c":[5,true]})", R"({"t":"OnlineStatus","c":[5,true]})"},
      {R"({"t":"OnlineStatus","c":[5]})", R},
      {R"({"t":"OnlineStatus","c":[5,1]})", R},
      {R"({"t":"OnlineStatus","c":null})", R"({"t":"OnlineStatus","c":null})"},
      {R"({"t":"ConfirmedKey","c":[[1],[2,3]]})", R"({"t":"ConfirmedKey","c":[[1],[2,3]]})"},
      {R"({"t":"ConfirmedKey","c":[[1]]})", R},
      {R"({"t":"ConfirmedKey","c":["ab","cd"]})", R},
      {R"({"t":"FileTransferLog","c":["a","b"]})", R"({"t":"FileTransferLog","c":["a","b"]})"},
      {R"({"t":"InstallOption","c":null})", R"({"t":"InstallOption","c":null})"},
      {R"({"t":"InstallOption","c":["a"]})", R},
      // records
      {R"({"t":"ChatMessage","c":{"text":"hi","x":[1,{}]}})",
       R"({"t":"ChatMessage","c":{"text":"hi"}})"},
      {R"({"t":"ChatMessage","c":{"x":null,"text":"hi"}})",
       R"({"t":"ChatMessage","c":{"text":"hi"}})"},
      {R"({"t":"ChatMessage","c":{}})", R},
      {R"({"t":"ChatMessage","c":{"Text":"hi"}})", R},
      {R"({"t":"ChatMessage","c":{"text":"a","text":"a"}})", R},
      {R"({"t":"ChatMessage","c":["hi"]})", R},
      {R"({"t":"ChatMessage","c":null})", R},
      {R"({"t":"SwitchPermission","c":{"enabled":true,"name":"n"}})",
       R"({"t":"SwitchPermission","c":{"name":"n","enabled":true}})"},
      {R"({"t":"SwitchPermission","c":{"name":"n","enabled":"true"}})", R},
      {R"({"t":"SwitchPermission","c":{"name":"n"}})", R},
      // booleans and texts
      {R"({"t":"ClipboardFileEnabled","c":true})", R"({"t":"ClipboardFileEnabled","c":true})"},
      {R"({"t":"ClipboardFileEnabled","c":1})", R},
      {R"({"t":"ClipboardFileEnabled","c":"true"})", R},
      {R"({"t":"ClipboardFileEnabled","c":null})", R},
      {R"({"t":"HasNoActiveConns","c":null})", R"({"t":"HasNoActiveConns","c":null})"},
      {R"({"t":"HasNoActiveConns","c":false})", R"({"t":"HasNoActiveConns","c":false})"},
      {R"({"t":"Theme","c":""})", R"({"t":"Theme","c":""})"},
      {R"({"t":"Theme","c":"\u0041\/"})", R"({"t":"Theme","c":"A/"})"},
      {R"({"t":"Theme","c":"\ud83d\ude00"})", "{\"t\":\"Theme\",\"c\":\"\xF0\x9F\x98\x80\"}"},
      {R"({"t":"Theme","c":"\ud800"})", R},
      {R"({"t":"Theme","c":"\q"})", R},
      {"{\"t\":\"Theme\",\"c\":\"a\tb\"}", R},
      {R"({"t":"Theme","c":null})", R},
      // maps
      {R"({"t":"Options","c":{"a":"1","a":"2"}})", R"({"t":"Options","c":{"a":"2"}})"},
      {R"({"t":"Options","c":{}})", R"({"t":"Options","c":{}})"},
      {R"({"t":"Options","c":{"a":1}})", R},
      {R"({"t":"Options","c":[]})", R},
      {R"({"t":"Options","c":null})", R"({"t":"Options","c":null})"},
  };
  // A mismatch is recorded without ending the test, so one run reports every row that fails.
  for (const auto& d : docs) {
    // The rows share one expectation below, so the trace is what ties a failure to its input
    // document.
    SCOPED_TRACE(d.json);
    EXPECT_EQ(decode(d.json), d.expect);
  }
}

// The limit is 127 levels, counted from the envelope inwards, and applies to what is kept in a
// buffer. Values that are merely skipped do not use it up.
TEST(DataEnvelopeTest, NestingBudgetCoversTheEnvelopeButNotSkippedMembers) {
  // A skipped member nests without limit.
  std::string deep = std::string(10000, '[') + std::string(10000, ']');
  // The member "x" is neither tag nor content, so its 10000 arrays are passed over and the tag
  // behind them is still found.
  EXPECT_EQ(decode(R"({"x":)" + deep + R"(,"t":"Close"})"), R"({"t":"Close"})");
  // Content read directly: the envelope takes level 1, so 126 more levels fit.
  auto nested = [](std::size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  // This is the deepest nesting that still fits once the envelope and the content object have each
  // taken a level.
  std::string fits = nested(125);
  // RemoveTrustedDevices is a list of byte arrays: 2 levels of content. Use a
  // passed-over record member to place deep nesting inside content instead.
  EXPECT_EQ(decode(R"({"t":"ChatMessage","c":{"text":"hi","x":)" + deep + "}}"),
            R"({"t":"ChatMessage","c":{"text":"hi"}})");
  // The same kind of record with its content first is buffered whole, unknown members included: 1
  // + 1 + 200 = 202 levels, which is over the limit.
  EXPECT_EQ(decode(R"({"c":{"text":"hi","x":)" + nested(200) + R"(},"t":"ChatMessage"})"),
            "refused");
  // Buffered content: envelope (1) + content object (1) + 125 arrays = 127 levels.
  EXPECT_EQ(decode(R"({"c":{"text":"hi","x":)" + fits + R"(},"t":"ChatMessage"})"),
            R"({"t":"ChatMessage","c":{"text":"hi"}})");
  // One array more than the accepted case gives 1 + 1 + 126 = 128 levels, so this pair of checks
  // pins the limit exactly.
  EXPECT_EQ(decode(R"({"c":{"text":"hi","x":)" + nested(126) + R"(},"t":"ChatMessage"})"),
            "refused");
}

// Sample values for every variant whose content this table reads and writes itself.
std::vector<std::pair<Data, std::string>> samples() {
  using D = Data;
  // The rows keep their order, and each pairs a value with the exact text the writer must give for
  // it. The layout helpers below cut these texts at fixed positions, so a text must stay in the
  // compact form with "t" first.
  std::vector<std::pair<Data, std::string>> s;
  // Both arguments are taken by value and moved into the vector, which lets the rows pass
  // temporaries.
  auto add = [&](Data d, std::string text) { s.emplace_back(std::move(d), std::move(text)); };
  add(D::ChatMessage{"hi"}, R"({"t":"ChatMessage","c":{"text":"hi"}})");
  add(D::ChatMessage{"q\"\\\n\t\x01/\xC3\xA9"},
      "{\"t\":\"ChatMessage\",\"c\":{\"text\":\"q\\\"\\\\\\n\\t\\u0001/\xC3\xA9\"}}");
  add(D::SwitchPermission{"x", true},
      R"({"t":"SwitchPermission","c":{"name":"x","enabled":true}})");
  // An empty optional content is written as an explicit null, unlike a unit message such as Close,
  // which has no "c" at all.
  add(D::SystemInfo{}, R"({"t":"SystemInfo","c":null})");
  add(D::SystemInfo{"mac"}, R"({"t":"SystemInfo","c":"mac"})");
  add(D::ClickTime{-5}, R"({"t":"ClickTime","c":-5})");
  // The smallest 64-bit value has no positive counterpart, so a writer or reader that negates the
  // magnitude in a signed type would overflow here.
  add(D::MouseMoveTime{INT64_MIN}, R"({"t":"MouseMoveTime","c":-9223372036854775808})");
  add(D::Authorize{}, R"({"t":"Authorize"})");
  add(D::Close{}, R"({"t":"Close"})");
  add(D::UserSid{}, R"({"t":"UserSid","c":null})");
  add(D::UserSid{UINT32_MAX}, R"({"t":"UserSid","c":4294967295})");
  add(D::OnlineStatus{std::pair<std::int64_t, bool>(5, true)},
      R"({"t":"OnlineStatus","c":[5,true]})");
  add(D::OnlineStatus{}, R"({"t":"OnlineStatus","c":null})");
  add(D::Config{"salt", std::nullopt}, R"({"t":"Config","c":["salt",null]})");
  add(D::Config{"k", "v"}, R"({"t":"Config","c":["k","v"]})");
  // An empty map and an absent map are different values: this row writes {} and the next writes
  // null, and both must survive the trip back.
  add(D::Options{libzandorix::ipc::StringMap{}}, R"({"t":"Options","c":{}})");
  add(D::Options{}, R"({"t":"Options","c":null})");
  add(D::Options{libzandorix::ipc::StringMap{{"allow-x", "Y"}, {"b", ""}}},
      R"({"t":"Options","c":{"allow-x":"Y","b":""}})");
  add(D::NatType{-1}, R"({"t":"NatType","c":-1})");
  add(D::NatType{}, R"({"t":"NatType","c":null})");
  add(D::ConfirmedKey{std::pair<qem_common::json::Bytes, qem_common::json::Bytes>({1}, {2, 3})},
      R"({"t":"ConfirmedKey","c":[[1],[2,3]]})");
  add(D::ConfirmedKey{}, R"({"t":"ConfirmedKey","c":null})");
  add(D::RawMessage{{1, 2, 255}}, R"({"t":"RawMessage","c":[1,2,255]})");
  // A byte buffer has no absent state, so the default value is written as an empty array and not
  // as null.
  add(D::RawMessage{}, R"({"t":"RawMessage","c":[]})");
  add(D::Socks{}, R"({"t":"Socks","c":null})");
  add(D::Test{}, R"({"t":"Test"})");
  add(D::SyncConfig{}, R"({"t":"SyncConfig","c":null})");
  add(D::ClipboardFileEnabled{true}, R"({"t":"ClipboardFileEnabled","c":true})");
  add(D::TestRendezvousServer{}, R"({"t":"TestRendezvousServer"})");
  add(D::Deployed{}, R"({"t":"Deployed"})");
  add(D::Theme{"dark"}, R"({"t":"Theme","c":"dark"})");
  // An empty text is still content and keeps its quotes.
  add(D::Language{""}, R"({"t":"Language","c":""})");
  add(D::Empty{}, R"({"t":"Empty"})");
  add(D::Disconnected{}, R"({"t":"Disconnected"})");
  add(D::SwitchSidesRequest{"id"}, R"({"t":"SwitchSidesRequest","c":"id"})");
  add(D::SwitchSidesBack{}, R"({"t":"SwitchSidesBack"})");
  add(D::UrlLink{"https://x/y?z=1"}, R"({"t":"UrlLink","c":"https://x/y?z=1"})");
  add(D::VoiceCallIncoming{}, R"({"t":"VoiceCallIncoming"})");
  add(D::StartVoiceCall{}, R"({"t":"StartVoiceCall"})");
  add(D::VoiceCallResponse{false}, R"({"t":"VoiceCallResponse","c":false})");
  add(D::CloseVoiceCall{"bye"}, R"({"t":"CloseVoiceCall","c":"bye"})");
  add(D::FileTransferLog{{"a", "b"}}, R"({"t":"FileTransferLog","c":["a","b"]})");
  add(D::CmErr{"e"}, R"({"t":"CmErr","c":"e"})");
  add(D::CheckHwcodec{}, R"({"t":"CheckHwcodec"})");
  add(D::VideoConnCount{}, R"({"t":"VideoConnCount","c":null})");
  // This value does not fit a signed 64-bit integer, so it shows that the count is handled as
  // unsigned on both sides.
  add(D::VideoConnCount{UINT64_MAX}, R"({"t":"VideoConnCount","c":18446744073709551615})");
  add(D::WaylandScreencastRestoreToken{{"k", "v"}},
      R"({"t":"WaylandScreencastRestoreToken","c":["k","v"]})");
  add(D::HwCodecConfig{}, R"({"t":"HwCodecConfig","c":null})");
  // The content is a string that happens to look like JSON. It must be quoted, not embedded as an
  // object.
  add(D::HwCodecConfig{"{}"}, R"({"t":"HwCodecConfig","c":"{}"})");
  // Byte strings are written as arrays of numbers, although the reader also takes text for them;
  // "ab" in the table above comes back as [97,98].
  add(D::RemoveTrustedDevices{{SharedBytes(std::vector<std::uint8_t>{1}),
                               SharedBytes(std::vector<std::uint8_t>{2, 3})}},
      R"({"t":"RemoveTrustedDevices","c":[[1],[2,3]]})");
  add(D::ClearTrustedDevices{}, R"({"t":"ClearTrustedDevices"})");
  add(D::InstallOption{std::pair<std::string, std::string>("a", "b")},
      R"({"t":"InstallOption","c":["a","b"]})");
  add(D::InstallOption{}, R"({"t":"InstallOption","c":null})");
  add(D::ControllingSessionCount{0}, R"({"t":"ControllingSessionCount","c":0})");
  // Here the pair is present and its first half is absent, giving [null,"Y"]. In the next row the
  // whole pair is absent, giving null, so the two kinds of emptiness stay apart.
  add(D::SocksWs{std::pair<std::optional<libzandorix::ipc::Socks5Server>, std::string>(std::nullopt,
                                                                                       "Y")},
      R"({"t":"SocksWs","c":[null,"Y"]})");
  add(D::SocksWs{}, R"({"t":"SocksWs","c":null})");
  add(D::HasNoActiveConns{}, R"({"t":"HasNoActiveConns","c":null})");
  add(D::HasNoActiveConns{true}, R"({"t":"HasNoActiveConns","c":true})");
  add(D::ControlPermissionsRemoteModify{false},
      R"({"t":"ControlPermissionsRemoteModify","c":false})");
  return s;
}

// {"t":N,"c":C} -> {"c":C,"t":N}, and -> [N,C] (or [N,null] for a unit message).
std::string content_first(const std::string& text) {
  // The first match is the envelope's own member, because the tag before it is a plain variant
  // name. A "c" key inside the content could only come later.
  auto comma = text.find(",\"c\":");
  // A unit message has no content to move, so a null content is put in front: {"t":"Close"}
  // becomes {"c":null,"t":"Close"}.
  if (comma == std::string::npos) return "{\"c\":null," + text.substr(1);
  // For {"t":"ClickTime","c":-5} the comma is at index 16, so this takes the 15 characters
  // "t":"ClickTime" without the opening brace.
  std::string tag = text.substr(1, comma - 1);
  // Starts after the comma and leaves out the closing brace. In the same example the size is 24,
  // so 24 - 16 - 2 = 6 characters remain: "c":-5.
  std::string content = text.substr(comma + 1, text.size() - comma - 2);
  return "{" + content + "," + tag + "}";
}
std::string array_form(const std::string& text) {
  // The name's opening quote is at index 5 in canonical text, so the search for the closing one
  // starts at 6. Variant names contain no quotes that could end it early.
  auto name_end = text.find('"', 6);
  // The length includes both quotes. For Close the closing quote is at index 11, and 11 - 4 = 7
  // characters give "Close" with its quotes.
  std::string name = text.substr(5, name_end - 4);
  auto comma = text.find(",\"c\":");
  std::string content =
      comma == std::string::npos ? "null" : text.substr(comma + 5, text.size() - comma - 6);
  return "[" + name + "," + content + "]";
}

// Ties writer and reader together: the value must give the expected text, and that text, reordered
// or turned into an array, must give the value back.
TEST(DataEnvelopeTest, EveryFormWrittenReadsBackInAllThreeLayouts) {
  for (const auto& [value, text] : samples()) {
    SCOPED_TRACE(text);
    EXPECT_EQ(encode(value), text);
    for (const std::string& layout : {text, content_first(text), array_form(text)}) {
      auto back = decode_message(layout);
      // The next line dereferences the result, so a refusal has to end the test here. The message
      // gives the layout as well, since the trace names only the canonical text.
      ASSERT_TRUE(back.has_value()) << layout << ": " << back.error().describe(layout);
      // Compares the values themselves and not their texts, so a difference that the writer would
      // hide still shows.
      EXPECT_TRUE(*back == value) << layout;
    }
  }
}

// The numbers follow the order of the alternatives in Data, so inserting or moving a variant
// shifts them and fails here.
TEST(DataEnvelopeTest, VariantNamesMapToTheirNumbers) {
  EXPECT_EQ(Data::variant_name(0), "Login");
  EXPECT_EQ(Data::variant_name(18), "SyncConfig");
  EXPECT_EQ(Data::variant_name(59), "ControlPermissionsRemoteModify");
  // Going from number to name and back also proves that the names are distinct: if two variants
  // shared one, at least one of them would come back with the wrong number.
  for (std::size_t i = 0; i < Data::kVariantCount; ++i) {
    auto back = Data::variant_index(Data::variant_name(i));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, i);
  }
  // Names are matched with their case, so "close" is unknown although "Close" exists.
  auto unknown = Data::variant_index("close");
  ASSERT_FALSE(unknown.has_value());
  // The beginning and the end of the message are checked, which leaves the long list of names
  // between them free to grow.
  EXPECT_TRUE(unknown.error().message.starts_with(
      "unknown variant `close`, expected one of `Login`, `ChatMessage`"));
  EXPECT_TRUE(unknown.error().message.ends_with("`ControlPermissionsRemoteModify`"));
  // The position of the alternative held by a value must be the same number that the name lookup
  // uses.
  EXPECT_EQ(Data(Data::Close{}).index(), 7u);
  EXPECT_EQ(Data(Data::SyncConfig{}).index(), 18u);
}

// --- the two read paths on generated documents ----------------------------------

// Random JSON values biased toward the shapes the contents take.
class Generator {
 public:
  // The seed fixes the sequence of random numbers, so a failing round can be repeated by running
  // the same build again.
  explicit Generator(std::uint32_t seed) : rng_(seed) {}
  std::string value(int depth = 0) {
    // Beyond depth 3 the roll stops at 7, which leaves out the cases that call this method again.
    // Recursion therefore ends at depth 4, and the documents stay far below the nesting limit,
    // where the two read paths would differ.
    int pick = roll(depth > 3 ? 8 : 11);
    switch (pick) {
      case 0:
        return "null";
      case 1:
        return roll(2) ? "true" : "false";
      case 2:
        // Gives -20 to 279, so negative numbers and numbers above 255 turn up among the valid
        // bytes.
        return std::to_string(static_cast<std::int64_t>(rng_()) % 300 - 20);
      case 3: {
        // Literals at and just past the limits of the integer types, together with whole numbers
        // in spellings that integer contents refuse.
        static const char* edge[] = {"4294967295",
                                     "4294967296",
                                     "-1",
                                     "-0",
                                     "1.0",
                                     "1e2",
                                     "18446744073709551615",
                                     "18446744073709551616",
                                     "-9223372036854775808",
                                     "2147483648",
                                     "255",
                                     "256"};
        return edge[roll(std::size(edge))];
      }
      case 4:
      case 5:
        return string();
      case 6: {
        // Values that equal member names, to show that a string such as "t" inside the content is
        // not taken for a key.
        static const char* keys[] = {"text", "name", "enabled", "x", "t", "c", "a"};
        return std::string("\"") + keys[roll(std::size(keys))] + "\"";
      }
      case 7:
        // A flat pair of byte values, which serves both as a byte buffer and as a tuple of two
        // numbers.
        return "[" + std::to_string(roll(256)) + "," + std::to_string(roll(256)) + "]";
      case 8:
      case 9: {
        std::string s = "[";
        // Zero to three elements, so empty arrays and tuples of the wrong length occur too.
        int n = roll(4);
        for (int i = 0; i < n; ++i) s += (i ? "," : "") + value(depth + 1);
        return s + "]";
      }
      default: {
        // "text" is listed twice, which gives it two chances in six. Records with that field come
        // up more often, and so do objects that repeat it.
        static const char* keys[] = {"text", "name", "enabled", "x", "a", "text"};
        std::string s = "{";
        int n = roll(4);
        for (int i = 0; i < n; ++i)
          s += std::string(i ? "," : "") + "\"" + keys[roll(std::size(keys))] +
               "\":" + value(depth + 1);
        return s + "}";
      }
    }
  }

 private:
  // Returns 0 to n - 1. A zero n would divide by zero, so callers pass a non-zero count.
  int roll(std::size_t n) { return static_cast<int>(rng_() % n); }
  // The pieces are well-formed on purpose of agreement: a raw control character or half a
  // surrogate pair is read differently by the two paths in byte strings, as the table above shows,
  // and would make the comparison below fail.
  std::string string() {
    static const char* pieces[] = {"a",        "\\n", "\\u0041", "\\ud83d\\ude00",
                                   "\xC3\xA9", "/",   "\\/",     " "};
    std::string s = "\"";
    int n = roll(4);
    for (int i = 0; i < n; ++i) s += pieces[roll(std::size(pieces))];
    return s + "\"";
  }
  std::mt19937 rng_;
};

// The table covers chosen cases; this test looks for contents on which the routes disagree, for
// every variant in turn, including those that samples() leaves out.
TEST(DataEnvelopeTest, DirectAndBufferedPathsAgreeOnGeneratedContents) {
  Generator gen(7);
  std::size_t accepted = 0;
  for (int round = 0; round < 3000; ++round) {
    // The remainder walks through the variants again and again, so the contents are spread evenly
    // over them.
    std::size_t index = static_cast<std::size_t>(round) % Data::kVariantCount;
    std::string name = std::string(Data::variant_name(index));
    std::string content = gen.value();
    std::string direct = "{\"t\":\"" + name + "\",\"c\":" + content + "}";
    std::string buffered = "{\"c\":" + content + ",\"t\":\"" + name + "\"}";
    std::string array = "[\"" + name + "\"," + content + "]";
    SCOPED_TRACE(direct);
    // The tag-first result is the reference. Refusals are compared as well as accepted texts, so
    // one route accepting what another refuses is a failure.
    std::string a = decode(direct);
    EXPECT_EQ(decode(buffered), a);
    EXPECT_EQ(decode(array), a);
    if (a != "refused") ++accepted;
  }
  // Without this floor the test would also pass if all three layouts refused everything.
  EXPECT_GT(accepted, 200u);  // the generator does reach accepted contents
}

// --- writer output against Python's json module ------------------------------------

TEST(DataEnvelopeTest, WriterOutputIsWhatPythonWritesForTheSameDocument) {
  if (!python_oracle::python_available()) GTEST_SKIP() << "/usr/bin/python3 is missing";
  std::string lines;
  // One message per line is safe to split again because the writer escapes newlines inside
  // strings, as the ChatMessage sample with \n shows.
  for (const auto& [value, text] : samples()) lines += encode(value) + "\n";
  // The script fails on repeated keys, checks that "t" comes first with at most "c" after it, and
  // then writes the document again without spaces and with non-ASCII text kept. Python integers
  // have no fixed width, so the 64-bit limits pass through unchanged.
  const std::string script = R"(
import json, sys
def pairs(items):
    keys = [k for k, _ in items]
    assert len(keys) == len(set(keys)), keys
    return dict(items)
bad = 0
for line in sys.stdin:
    line = line.rstrip('\n')
    doc = json.loads(line, object_pairs_hook=pairs)
    keys = list(doc.keys())
    ok = keys in (['t'], ['t', 'c'])
    ok = ok and json.dumps(doc, ensure_ascii=False, separators=(',', ':')) == line
    if not ok:
        bad += 1
        print(line)
print('bad', bad)
)";
  auto out = python_oracle::run_python(script, lines);
  ASSERT_TRUE(out.has_value());
  // Lines that differ are printed before the count, so a failed comparison shows the messages
  // concerned.
  EXPECT_EQ(*out, "bad 0\n");
}

}  // namespace

namespace {

TEST(DataEnvelopeTest, EnvelopePiecesReadTagsAndContentsOnTheirOwn) {
  using qem_common::json::Reader;
  // The text starts at the colon, just after where the "t" key would be, and uses the object form
  // of the tag followed by a separate content.
  Reader r(R"(: {"SyncConfig":null} , null)");
  auto tag = Data::read_tag(r);
  ASSERT_TRUE(tag.has_value());
  EXPECT_EQ(*tag, 18u);
  // The tag must be consumed up to its closing brace and no further. Peeking skips the blank but
  // leaves the comma, which the next step passes by hand.
  ASSERT_EQ(r.peek_ws(), ',');
  r.advance();
  // The tag number selects how the content is read, so it has to come from the step before. Here
  // 18 with null gives an empty SyncConfig.
  auto content = Data::parse_content(*tag, r);
  ASSERT_TRUE(content.has_value());
  EXPECT_TRUE(content->is<Data::SyncConfig>());
  Reader bad(R"(:"Nope")");
  EXPECT_FALSE(Data::read_tag(bad).has_value());
}

}  // namespace
