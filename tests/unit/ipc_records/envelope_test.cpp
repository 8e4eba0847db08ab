/*
 * Takes whole messages through encode_message and decode_message and checks the envelope around
 * the records. Sample messages are encoded, rearranged into three equivalent texts and decoded
 * back to equal values. Other tests pin the exact text written, the one record that loses a field
 * on the way, and a table of texts that must be accepted or refused. Several table rows hold the
 * same content with the tag first and with the content first, because the outcome can depend on
 * that order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "libzandorix/ipc/data.hpp"
#include "records_test_util.hpp"

namespace {

using namespace records_test;
using namespace libzandorix::ipc;

std::string encode(const Data& d) {
  json::Output out;
  encode_message(d, out);
  return out.str();
}

// The message's content text, and the same message with "c" first and in the
// array form.
struct Forms {
  // tag_first is the encoder's output untouched; the other two are assembled from its pieces.
  std::string tag_first, content_first, array;
};
Forms forms_of(const Data& d) {
  std::string text = encode(d);
  std::string name(d.name());
  // For Mouse the head is {"t":"Mouse","c": with 17 characters. In a 33-character message the
  // content is then the 15 characters after it, leaving off the final brace.
  std::string head = "{\"t\":\"" + name + "\",\"c\":";
  // Checks the assumption the cut below rests on: the tag is written first and a content follows.
  // A message written without "c" cannot be passed in. EXPECT is used because ASSERT cannot return
  // from a function that has a result.
  EXPECT_EQ(text.rfind(head, 0), 0u) << text;
  std::string content = text.substr(head.size(), text.size() - head.size() - 1);
  return {text, "{\"c\":" + content + ",\"t\":\"" + name + "\"}",
          "[\"" + name + "\"," + content + "]"};
}

std::vector<Data> record_messages() {
  Login login;
  login.id = -3;
  login.peer_id = "123 456";
  // A quote and a newline inside a string check that escaping survives all three forms.
  login.name = "n\"ame\n";
  login.keyboard = login.from_switch = true;
  Config2 config2;
  config2.rendezvous_server = "rs:21116";
  config2.socks = Socks5Server("socks5://127.0.0.1:1080", "u", "p");
  config2.options = {{"allow-websocket", "Y"}};
  // FileBlockFromCM is not in this list, because its data does not travel in the text and the
  // value would not come back whole; it has its own test below.
  return {
      Data(login),
      Data(ReadJobInitResult{1, 2, true, 3, FileResultOk{{1, 255}}}),
      Data(FileReadDone{1, 0, -3}),
      Data(FileReadError{1, 2, "denied", 3}),
      Data(FileDigestFromCM{1, 2, 3, 4, true, 5}),
      Data(AllFilesResult{1, 2, "/p", FileResultErr{"x"}}),
      Data(SwitchSidesUuid{"u", "p", SwitchSidesUuidAction::Consume, true}),
      Data(Data::SyncConfig{ConfigRecords{Config{}, config2}}),
      Data(Data::Socks{Socks5Server("http://proxy:3128", "", "")}),
      Data(Data::FS{FS{FS::NewWrite{"/in", 3, 0, {{"a", 1}}, true, 1, -1}}}),
      Data(Data::FS{FS{FS::WriteBlock{3, 1, json::SharedBytes(json::Bytes{104, 105}), false}}}),
      Data(Data::PrivacyModeState{PrivacyModeStateContent{7, PrivacyModeState::OffByPeer, "k"}}),
      Data(Data::Keyboard{DataKeyboard{DataKeyboard::KeyClick{Key::layout(U'a')}}}),
      Data(Data::KeyboardResponse{DataKeyboardResponse{DataKeyboardResponse::GetKeyState{true}}}),
      Data(Data::Mouse{DataMouse{DataMouse::MoveTo{100, -20}}}),
      Data(Data::Mouse{DataMouse{DataMouse::Refresh{}}}),
      Data(Data::Control{DataControl{DataControl::Resolution{0, 639, 0, 479}}}),
      Data(Data::DataPortableService{DataPortableService{DataPortableService::ConnCount{3}}}),
      Data(Data::Whiteboard{
          WhiteboardContent{"a1", CustomEvent{Cursor{640.5f, 12, 4278190335u, 1, "hi"}}}}),
  };
}

// The decoded value is compared with the original message, so a field lost or changed in any of
// the three forms fails here.
TEST(RecordEnvelopeTest, RecordMessages_RoundTripInEveryForm) {
  for (const Data& d : record_messages()) {
    Forms f = forms_of(d);
    for (const std::string& text : {f.tag_first, f.content_first, f.array}) {
      auto back = decode_message(text);
      // The streamed message is evaluated only on failure, which is why it may call error() on the
      // result.
      ASSERT_TRUE(back.has_value()) << text << "\n" << back.error().describe(text);
      EXPECT_TRUE(*back == d) << text;
    }
  }
}

// A round trip cannot notice a change made to writer and reader together; fixed texts can. They
// pin member order, the shape of variants and how absent values are written.
TEST(RecordEnvelopeTest, ExactMessages) {
  EXPECT_EQ(encode(Data(Data::FS{FS{FS::ReadDir{"/tmp", false}}})),
            R"({"t":"FS","c":{"t":"ReadDir","c":{"dir":"/tmp","include_hidden":false}}})");
  // The two data bytes appear nowhere in the text, only the other four fields do.
  EXPECT_EQ(encode(Data(FileBlockFromCM{1, 2, json::SharedBytes(json::Bytes{1, 2}), true, 3})),
            R"({"t":"FileBlockFromCM","c":{"id":1,"file_num":2,"compressed":true,"conn_id":3}})");
  // This record is written as an array by position, so the absent last value needs an explicit
  // null to hold its place.
  EXPECT_EQ(encode(Data(SwitchSidesUuid{"u", "p", SwitchSidesUuidAction::Check, std::nullopt})),
            R"({"t":"SwitchSidesUuid","c":["u","p","Check",null]})");
  EXPECT_EQ(encode(Data(Data::PrivacyModeState{PrivacyModeStateContent{
                7, PrivacyModeState::OffByPeer, "privacy_mode_impl_macos"}})),
            R"({"t":"PrivacyModeState","c":[7,{"t":"OffByPeer"},"privacy_mode_impl_macos"]})");
  // A variant without content is written with its tag alone and no "c" member.
  EXPECT_EQ(encode(Data(Data::Mouse{DataMouse{DataMouse::Refresh{}}})),
            R"({"t":"Mouse","c":{"t":"Refresh"}})");
  EXPECT_EQ(encode(Data(Data::Keyboard{DataKeyboard{DataKeyboard::KeyClick{Key::layout(U'a')}}})),
            R"({"t":"Keyboard","c":{"t":"KeyClick","c":{"Layout":"a"}}})");
  EXPECT_EQ(
      encode(Data(Data::Whiteboard{WhiteboardContent{"a1", CustomEvent{CustomEvent::Clear{}}}})),
      R"({"t":"Whiteboard","c":["a1",{"t":"Clear"}]})");
  EXPECT_EQ(
      encode(Data(Data::DataPortableService{DataPortableService{DataPortableService::Ping{}}})),
      R"({"t":"DataPortableService","c":{"t":"Ping"}})");
  // An empty value still writes "c":null, though the table below shows that a missing "c" is read
  // as well.
  EXPECT_EQ(encode(Data(Data::SyncConfig{})), R"({"t":"SyncConfig","c":null})");
}

// Three bytes go in and an empty block comes out, while the remaining fields arrive unchanged.
// Code that receives this message has to get the bytes some other way.
TEST(RecordEnvelopeTest, FileBlock_ArrivesWithoutItsData) {
  Data sent(FileBlockFromCM{1, 2, json::SharedBytes(json::Bytes{1, 2, 3}), true, 3});
  auto back = decode_message(encode(sent));
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(back->get<FileBlockFromCM>().data.empty());
  EXPECT_TRUE(*back == Data(FileBlockFromCM{1, 2, {}, true, 3}));
}

TEST(RecordEnvelopeTest, Messages_AcceptedOrRefused) {
  struct Row {
    std::string text;
    bool accepted;
  };
  // Content levels under the envelope's own object: the content object is level
  // 2, so k nested arrays inside it reach level 2 + k; 127 levels at most.
  auto login_with = [](std::string extra, bool content_first) {
    // A complete Login content followed by an extra member "x", whose value is the nesting under
    // test. All known fields are valid, so only the depth can cause a refusal.
    std::string c =
        R"({"id":7,"is_file_transfer":false,"is_view_camera":false,"is_terminal":false,"peer_id":"","name":"","avatar":"","authorized":false,"port_forward":"","keyboard":false,"clipboard":false,"audio":false,"file":false,"file_transfer_enabled":false,"restart":false,"recording":false,"block_input":false,"privacy_mode":false,"from_switch":false,"x":)" +
        extra + "}";
    return content_first ? "{\"c\":" + c + ",\"t\":\"Login\"}"
                         : "{\"t\":\"Login\",\"c\":" + c + "}";
  };
  // Content first, 125 arrays reach level 2 + 125 = 127 and pass, while 126 reach 128 and fail.
  // Tag first, even 10000 levels in the unknown member pass. The order also matters for a numeric
  // variant index and for {"Consume":{}}: both are refused after the tag and accepted before it.
  // Leaving out "c" is accepted for SyncConfig and Socks but refused for Login, FileReadDone and
  // Mouse.
  for (const Row& row : {
           Row{login_with(nested_arrays(125), true), true},
           Row{login_with(nested_arrays(126), true), false},
           Row{login_with(nested_arrays(10000), false), true},
           Row{R"({"t":"Login"})", false},
           Row{R"({"t":"Login","c":null})", false},
           Row{R"({"t":"FileReadDone","c":{"id":1,"file_num":0,"conn_id":-3}})", true},
           Row{R"({"t":"FileReadDone"})", false},
           Row{R"({"t":"SwitchSidesUuid","c":["u","p",{"Consume":{}},null]})", false},
           Row{R"({"c":["u","p",{"Consume":{}},null],"t":"SwitchSidesUuid"})", true},
           Row{R"(["SwitchSidesUuid",["u","p",{"Consume":{}},null]])", false},
           Row{R"({"t":"SyncConfig"})", true},
           Row{R"({"t":"SyncConfig","c":[{},{}]})", true},
           Row{R"({"t":"SyncConfig","c":[{}]})", false},
           Row{"{\"t\":\"SyncConfig\",\"c\":[{\"key_pair\":" + nested_arrays(300) + "},{}]}", true},
           Row{"{\"c\":[{\"key_pair\":" + nested_arrays(300) + "},{}],\"t\":\"SyncConfig\"}",
               false},
           Row{R"({"t":"Socks"})", true},
           Row{R"({"t":"Socks","c":{}})", true},
           Row{R"({"t":"Socks","c":"x"})", false},
           Row{R"({"t":"SocksWs","c":[null,""]})", true},
           Row{R"({"t":"SocksWs","c":[{"proxy":"p"},"Y"]})", true},
           Row{R"({"t":"SocksWs","c":[5,"Y"]})", false},
           Row{R"({"t":"FS","c":{"t":"ReadDir"}})", false},
           Row{R"({"t":"FS","c":[1,{"dir":"/","include_hidden":false}]})", false},
           Row{R"({"c":[1,{"dir":"/","include_hidden":false}],"t":"FS"})", true},
           Row{R"({"t":"Mouse","c":{"t":"Refresh"}})", true},
           Row{R"({"t":"Mouse"})", false},
           Row{R"({"t":"DataPortableService","c":null})", false},
           Row{R"({"t":"PrivacyModeState","c":null})", false},
           Row{R"({"t":"Keyboard","c":[1,"Shift"]})", false},
           Row{R"({"c":[1,"Shift"],"t":"Keyboard"})", true},
           Row{R"({"t":"Whiteboard","c":["a",{"t":"Exit"}]})", true},
           Row{R"({"t":"Whiteboard","c":["a","Exit"]})", false},
       }) {
    auto d = decode_message(row.text);
    // Cut to 200 characters, since the deeply nested rows would flood the failure output.
    EXPECT_EQ(d.has_value(), row.accepted) << row.text.substr(0, 200);
  }
  // The table shows only that a text is accepted; this checks that a missing content is read as an
  // empty value.
  auto none = decode_message(R"({"t":"SyncConfig"})");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->get<Data::SyncConfig>().value.has_value());
  auto socks_ws = decode_message(R"({"t":"SocksWs","c":[{"proxy":"p"},"Y"]})");
  ASSERT_TRUE(socks_ws.has_value());
  // Members missing from the server object are read as empty strings.
  EXPECT_EQ(socks_ws->get<Data::SocksWs>().value->first, Socks5Server("p", "", ""));
}

}  // namespace
