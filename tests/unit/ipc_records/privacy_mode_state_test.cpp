/*
 * Checks the JSON form of a privacy mode change, a three-element array of a number, a state and a
 * text. The state is itself a tagged object without content, so its spellings are tested inside
 * the array. Written values are compared with exact fragments and read back by both readers. A
 * table then covers accepted and refused documents, and the last lines look at errors whose code
 * or wording depends on the reader or the place of failure.
 */
#include "libzandorix/ipc/records/privacy_mode_state.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "records_test_util.hpp"

namespace {

using namespace records_test;
using namespace libzandorix::ipc;
using json::ErrorCode;
using S = PrivacyModeState;
using C = PrivacyModeStateContent;

const Codec<C> kCodec{parse_privacy_mode_state_content, read_privacy_mode_state_content};

// Returns the record as a member fragment, starting with ,"c": because the object writer is told
// that a member came before it.
std::string write(const C& v) {
  return written([&](json::Output& o) {
    json::ObjectWriter obj(o, true);
    write_privacy_mode_state_content(obj, v);
  });
}

TEST(PrivacyModeStateTest, Writer_ExactFormsAndReadBack) {
  EXPECT_EQ(write(C{0, S::OffSucceeded, ""}), R"(,"c":[0,{"t":"OffSucceeded"},""])");
  EXPECT_EQ(write(C{7, S::OffByPeer, "privacy_mode_impl_macos"}),
            R"(,"c":[7,{"t":"OffByPeer"},"privacy_mode_impl_macos"])");
  // The slash is left as it is, while the quote and the tab are escaped.
  EXPECT_EQ(write(C{-1, S::OffUnknown, "a/b\"\t"}), R"(,"c":[-1,{"t":"OffUnknown"},"a/b\"\t"])");
  // Covers both ends of the 32-bit range and a non-ASCII text. The fragment's five-character
  // prefix is cut off before reading, which leaves just the array.
  for (const C& v : {C{0, S::OffSucceeded, ""}, C{-2147483648, S::OffByPeer, "k"},
                     C{2147483647, S::OffUnknown, "é"}})
    run_cases(kCodec, {{write(v).substr(5), v}});
}

TEST(PrivacyModeStateTest, Documents_AcceptedOrRefused) {
  C peer{7, S::OffByPeer, "k"};
  // The state may be an object with or without a null "c", or an array of tag and null, but not
  // the bare string "OffByPeer". Position 1 also selects OffByPeer, though only from buffered
  // content. Whitespace between tokens and an unknown member "x" change nothing. The number must
  // be written as an integer: 7.0 and 7e0 are InvalidType although they equal 7.
  run_cases(
      kCodec,
      std::vector<Case<C>>{
          {R"([7,{"t":"OffByPeer"},"k"])", peer},
          {R"([7,{"c":null,"t":"OffByPeer"},"k"])", peer},
          {R"([7,{"t":"OffByPeer","c":null},"k"])", peer},
          {R"([7,{"t":{"OffByPeer":null}},"k"])", peer},
          {R"([7,["OffByPeer",null],"k"])", peer},
          {R"( [ 7 , { "x" : 1 , "t" : "OffByPeer" } , "k" ] )", peer},
          {R"([7,[1,null],"k"])", peer, Only::Buffered, ErrorCode::InvalidType},
          {R"([7,{"t":{"OffByPeer":{}}},"k"])", peer, Only::Buffered, ErrorCode::InvalidType},
          {R"([7,"OffByPeer","k"])", std::nullopt, Only::Both, ErrorCode::InvalidType},
          {R"([7,["OffByPeer"],"k"])", std::nullopt, Only::Both, ErrorCode::InvalidLength},
          {R"([7,["OffByPeer",null,1],"k"])", std::nullopt, Only::Both},
          {R"([7,[3,null],"k"])", std::nullopt, Only::Both},
          {R"([7,{"t":"OffByPeer","c":{}},"k"])", std::nullopt, Only::Both, ErrorCode::InvalidType},
          {R"([7,{"t":"OffByPeer","c":null,"c":null},"k"])", std::nullopt, Only::Both,
           ErrorCode::DuplicateField},
          {R"([7,{},"k"])", std::nullopt, Only::Both, ErrorCode::MissingField},
          {R"([7,{"t":"offbypeer"},"k"])", std::nullopt, Only::Both, ErrorCode::UnknownVariant},
          {R"([2147483648,{"t":"OffUnknown"},"k"])", std::nullopt, Only::Both,
           ErrorCode::InvalidValue},
          {R"([-2147483648,{"t":"OffUnknown"},"k"])", C{-2147483648, S::OffUnknown, "k"}},
          {R"([7.0,{"t":"OffUnknown"},"k"])", std::nullopt, Only::Both, ErrorCode::InvalidType},
          {R"([7e0,{"t":"OffUnknown"},"k"])", std::nullopt, Only::Both, ErrorCode::InvalidType},
          {R"([7,{"t":"OffUnknown"},"k",0])", std::nullopt, Only::Both},
          {R"([7,{"t":"OffUnknown"},5])", std::nullopt, Only::Both, ErrorCode::InvalidType},
          {R"([7,{"t":"OffUnknown"}])", std::nullopt, Only::Both, ErrorCode::InvalidLength},
          {R"([])", std::nullopt, Only::Both, ErrorCode::InvalidLength},
          {R"(null)", std::nullopt, Only::Both, ErrorCode::InvalidType},
      });
  // One element too many is noticed in different ways: the text reader finds input left after its
  // third element, while the buffered reader compares the length 4 with 3.
  auto d = read_direct(kCodec, R"([7,{"t":"OffUnknown"},"k",0])");
  auto b = read_buffered(kCodec, R"([7,{"t":"OffUnknown"},"k",0])");
  EXPECT_EQ(d.error().code, ErrorCode::TrailingCharacters);
  EXPECT_NE(b.error().message.find("invalid length 4, expected 3 elements in sequence"),
            std::string::npos);
  // For null the message describes the whole tuple, since no element has been reached.
  EXPECT_NE(read_direct(kCodec, "null").error().message.find("a tuple of size 3"),
            std::string::npos);
  // A fault inside the second element is reported in terms of the state variant, not of the
  // surrounding tuple.
  EXPECT_NE(read_direct(kCodec, R"([7,{"t":"OffByPeer","c":{}},"k"])")
                .error()
                .message.find("unit variant PrivacyModeState::OffByPeer"),
            std::string::npos);
}

}  // namespace
