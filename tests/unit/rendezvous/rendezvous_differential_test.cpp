// Differential checks of the rendezvous message codec against an independent one:
// Debian's protoc and python3-protobuf, on a schema transcribed for this test only
// and compiled into a private temporary folder when the test runs.

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../frames/child_process.hpp"
#include "qem_common/rendezvous/rendezvous_message.hpp"

namespace qem_common::rendezvous {
// Failure output shows the wire form.
void PrintTo(const RendezvousMessage& m, std::ostream* os) {
  // GoogleTest finds this function through the namespace of its argument, so it has to stay in the
  // namespace of the message and not move to the unnamed one below. Writing can fail, and the
  // fallback text keeps a failure report from dereferencing an empty result.
  auto b = m.write_to();
  *os << (b ? frames_test::to_hex(*b) : "<unwritable>");
}
}  // namespace qem_common::rendezvous

namespace {

using namespace qem_common::rendezvous;
using frames_test::from_hex;
using frames_test::to_hex;

// Names of messages and fields never reach the wire, so placeholders such as P06 and f1 are
// enough; the field numbers and types are what must agree with the codec under test. Gaps in the
// numbers, such as the missing 8 in P19, are part of that. The script also reads this schema
// through its descriptors, so a message added to the union is generated without a change there.
constexpr const char* kSchema = R"PROTO(
syntax = "proto3";
package zxt;
message ConfigUpdate { int32 serial = 1; repeated string rendezvous_servers = 2; }
message TestNatRequest { int32 serial = 1; }
message TestNatResponse { int32 port = 1; ConfigUpdate cu = 2; }
message KeyExchange { repeated bytes keys = 1; uint32 version = 2; bytes signed_params = 3; }
message HttpHeader { string name = 1; string value = 2; }
message HttpProxyRequest { string method = 1; string path = 2; repeated HttpHeader headers = 3; bytes body = 4; }
message HttpProxyResponse { int32 status = 1; repeated HttpHeader headers = 2; bytes body = 3; string error = 4; }
message TextRecord { string text = 1; }
message Int64Record { int64 value = 1; }
message P06 { string f1 = 1; int32 f2 = 2; }
message P07 { bool f2 = 2; }
message P08 { string f1 = 1; int32 f2 = 2; string f3 = 3; int32 f4 = 4; string f5 = 5; string f6 = 6;
              int32 f7 = 7; bool f8 = 8; int32 f9 = 9; bytes f10 = 10; string f11 = 11; string f12 = 12; }
message P09 { bytes f1 = 1; string f2 = 2; int32 f3 = 3; int32 f4 = 4; bool f5 = 5; int32 f6 = 6; bytes f7 = 7;
              Int64Record f8 = 8; TextRecord f9 = 9; string f10 = 10; }
message P10 { bytes f1 = 1; string f2 = 2; string f3 = 3; int32 f4 = 4; string f5 = 5; int32 f6 = 6; bytes f7 = 7;
              string f8 = 8; }
message P11 { bytes f1 = 1; bytes f2 = 2; int32 f3 = 3; string f4 = 4; oneof choice { int32 f5 = 5; bool f6 = 6; }
              string f7 = 7; int32 f8 = 8; bool f9 = 9; int32 f10 = 10; bytes f11 = 11; string f12 = 12; }
message P12 { bytes f1 = 1; string f2 = 2; bytes f3 = 3; Int64Record f4 = 4; TextRecord f5 = 5; }
message P13 { bytes f1 = 1; bytes f2 = 2; string f3 = 3; string f4 = 4; string f5 = 5; bytes f6 = 6; }
message P15 { string f1 = 1; bytes f2 = 2; bytes f3 = 3; string f4 = 4; bool f5 = 5; }
message P16 { int32 f1 = 1; int32 f2 = 2; }
message P18 { string f1 = 1; string f2 = 2; bytes f3 = 3; string f4 = 4; bool f5 = 5; string f6 = 6; int32 f7 = 7;
              string f8 = 8; Int64Record f9 = 9; TextRecord f10 = 10; string f11 = 11; }
message P19 { bytes f1 = 1; string f2 = 2; string f3 = 3; oneof choice { string f4 = 4; bytes f5 = 5; }
              string f6 = 6; string f7 = 7; int32 f9 = 9; bytes f10 = 10; int32 f11 = 11; string f12 = 12; }
message P22 { string f1 = 1; string f2 = 2; string f3 = 3; string f4 = 4; string f5 = 5; string f6 = 6; string f7 = 7; }
message P23 { string f1 = 1; repeated string f2 = 2; }
message P24 { bytes f1 = 1; }
message P29 { string f1 = 1; bytes f2 = 2; string f3 = 3; string f4 = 4; }
message RendezvousMessage {
  oneof union {
    P06 p06 = 6; P07 p07 = 7; P08 p08 = 8; P09 p09 = 9; P10 p10 = 10; P11 p11 = 11; P12 p12 = 12; P13 p13 = 13;
    ConfigUpdate config_update = 14; P15 p15 = 15; P16 p16 = 16; TextRecord text17 = 17; P18 p18 = 18;
    P19 p19 = 19; TestNatRequest test_nat_request = 20; TestNatResponse test_nat_response = 21; P22 p22 = 22;
    P23 p23 = 23; P24 p24 = 24; KeyExchange key_exchange = 25; TextRecord text26 = 26;
    HttpProxyRequest http_proxy_request = 27; HttpProxyResponse http_proxy_response = 28; P29 p29 = 29;
  }
}
)PROTO";

// gen SEED N: N random messages of every payload (some with unknown fields), one hex
// line each, "1 " in front when a choice member is set. check: reads hex lines and
// writes each re-serialised ("ERR" when it does not parse).
constexpr const char* kPeer = R"PY(
import sys, random
sys.path.insert(0, sys.argv[1])
import rz_pb2 as pb
from google.protobuf.descriptor import FieldDescriptor as F

def varint(v):
    out = bytearray()
    while True:
        b = v & 0x7f
        v >>= 7
        if v:
            out.append(b | 0x80)
        else:
            out.append(b)
            return bytes(out)

def rand_text(r):
    return ''.join(r.choice(['a', 'Z', '0', ' ', '\u00e9', '\u4e2d', '\U0001f600', '\x00']) for _ in range(r.randint(0, 6)))

def rand_int32(r):
    return r.choice([0, 1, -1, 127, 128, 2**31 - 1, -2**31, r.randint(-2**31, 2**31 - 1)])

def fill(msg, r, depth):
    chose = False
    oneofs = {o.name: o for o in msg.DESCRIPTOR.oneofs}
    for name, o in oneofs.items():
        if r.random() < 0.6:
            f = r.choice(o.fields)
            set_value(msg, f, r, depth)
            chose = True
    for f in msg.DESCRIPTOR.fields:
        if f.containing_oneof is not None or r.random() < 0.4:
            continue
        if f.label == F.LABEL_REPEATED:
            for _ in range(r.randint(0, 3)):
                if f.type == F.TYPE_MESSAGE:
                    fill(getattr(msg, f.name).add(), r, depth + 1)
                elif f.type == F.TYPE_STRING:
                    getattr(msg, f.name).append(rand_text(r))
                else:
                    getattr(msg, f.name).append(r.randbytes(r.randint(0, 5)))
        else:
            chose |= set_value(msg, f, r, depth)
    if r.random() < 0.2:
        # An unknown field after the known ones.
        top = max(f.number for f in msg.DESCRIPTOR.fields) + 1
        extra = varint(top << 3) + varint(r.randint(0, 2**64 - 1)) + varint((top + 1) << 3 | 2) + b'\x02xy'
        msg.MergeFromString(extra)
    return chose

def set_value(msg, f, r, depth):
    t = f.type
    if t == F.TYPE_MESSAGE:
        sub = getattr(msg, f.name)
        sub.SetInParent()
        return fill(sub, r, depth + 1)
    if t == F.TYPE_INT32:
        setattr(msg, f.name, rand_int32(r))
    elif t == F.TYPE_UINT32:
        setattr(msg, f.name, r.choice([0, 1, 2**32 - 1, r.randint(0, 2**32 - 1)]))
    elif t == F.TYPE_INT64:
        setattr(msg, f.name, r.choice([0, -1, 2**63 - 1, -2**63, r.randint(-2**63, 2**63 - 1)]))
    elif t == F.TYPE_BOOL:
        setattr(msg, f.name, r.random() < 0.5)
    elif t == F.TYPE_STRING:
        setattr(msg, f.name, rand_text(r))
    elif t == F.TYPE_BYTES:
        setattr(msg, f.name, r.randbytes(r.randint(0, 5)))
    return False

if sys.argv[2] == 'gen':
    r = random.Random(int(sys.argv[3]))
    union = pb.RendezvousMessage.DESCRIPTOR.oneofs_by_name['union']
    for i in range(int(sys.argv[4])):
        m = pb.RendezvousMessage()
        chose = False
        if i % 25 != 0:
            f = union.fields[i % len(union.fields)]
            sub = getattr(m, f.name)
            sub.SetInParent()
            chose = fill(sub, r, 1)
        data = m.SerializeToString()
        if r.random() < 0.1:
            data += varint(30 << 3) + varint(7)
        print(('1 ' if chose else '0 ') + data.hex())
else:
    for line in sys.stdin:
        m = pb.RendezvousMessage()
        try:
            m.ParseFromString(bytes.fromhex(line.strip()))
        except Exception:
            print('ERR')
            continue
        print(m.SerializeToString().hex())
)PY";

// Gives each test its own folder with the schema compiled to a Python module, and runs the peer
// script against it. The tests share no files, so they can run in any order or side by side.
class RendezvousDifferentialTest : public testing::Test {
 protected:
  void SetUp() override {
    // A missing tool skips the test, while a schema that does not compile fails it. In both cases
    // the test body does not run.
    if (::access("/usr/bin/protoc", X_OK) != 0) GTEST_SKIP() << "/usr/bin/protoc is not installed";
    if (!frames_test::python_has("google.protobuf")) GTEST_SKIP() << "python3-protobuf is not installed";
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal. dir_ is set straight after it, so the folder is removed even if a
    // later step of the set-up fails.
    char tmpl[] = "/tmp/rz_proto_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // The stream is a temporary that closes at the end of this statement, so the file is complete
    // on disk before protoc reads it.
    std::ofstream(dir_ / "rz.proto") << kSchema;
    auto r = frames_test::run_child({"/usr/bin/protoc", "--proto_path=" + dir_.string(),
                                     "--python_out=" + dir_.string(), (dir_ / "rz.proto").string()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  void TearDown() override {
    // TearDown also runs after a skip or a failed set-up, when there may be no folder yet and the
    // path is still empty.
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // Runs the peer script once and returns its output line by line. The folder goes first because
  // the script puts it on its module path to import rz_pb2; the mode and its arguments follow. A
  // failed child is reported with EXPECT, as ASSERT cannot be used in a function that returns a
  // value, so callers check the number of lines before they index.
  std::vector<std::string> peer(const std::vector<std::string>& args, const std::string& input = {}) {
    std::vector<std::string> argv = {frames_test::kPython, "-c", kPeer, dir_.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = frames_test::run_child(argv, input);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::vector<std::string> lines;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  std::filesystem::path dir_;
};

// Messages of every payload made by the independent codec: each reads, and written
// again it is the same message to the independent codec; without a choice member
// set (which this codec writes last) the bytes are the same too.
TEST_F(RendezvousDifferentialTest, IndependentMessagesReadAndWriteBack) {
  // The fixed seed makes a failure repeatable. The script walks through the 24 payloads in turn
  // and leaves every 25th message without one. In 600 messages that is 24 empty ones, spread so
  // that each payload loses one turn of its 25 and comes up 24 times.
  const auto generated = peer({"gen", "20240517", "600"});
  ASSERT_EQ(generated.size(), 600u);
  std::string ours;
  std::size_t with_choice = 0, with_unknown = 0, in_payload_unknown = 0;
  for (const auto& line : generated) {
    // A line is the flag, a space and the hex text, which therefore starts at position 2. A
    // message without content has nothing after the space, and substr(2) then gives an empty
    // string, which is a valid message.
    const bool choice = line[0] == '1';
    with_choice += choice;
    const auto input = from_hex(line.substr(2));
    auto m = RendezvousMessage::merge_from(input);
    ASSERT_TRUE(m.has_value()) << line << ": " << m.error().message;
    // Counts fields unknown to the message itself, which the script adds as number 30 to about one
    // message in ten. The visit below counts those inside the payload; payload types without an
    // unknown_fields member are passed over at compile time.
    with_unknown += !m->unknown_fields.empty();
    std::visit([&](const auto& p) {
      if constexpr (requires { p.unknown_fields; }) in_payload_unknown += !p.unknown_fields.empty();
    }, m->payload);
    auto out = m->write_to();
    ASSERT_TRUE(out.has_value());
    if (!choice) {
      EXPECT_EQ(to_hex(*out), line.substr(2));
    }
    // An empty message still adds its own empty line, which the script reads as an empty message
    // and answers with an empty line. This keeps the two lists in step.
    ours += to_hex(*out) + "\n";
  }
  // The data is random, so these counts show that the special cases really came up. Without them,
  // a generator that stopped making choices or unknown fields would leave the test passing while
  // it checked less.
  EXPECT_GT(with_choice, 10u);
  EXPECT_GT(with_unknown, 10u);
  EXPECT_GT(in_payload_unknown, 10u);
  // The independent codec brings the fields back into its own order, so messages with a choice
  // member, whose bytes were not compared above, can now be compared with the generated text. One
  // child process handles the whole batch.
  const auto reserialised = peer({"check"}, ours);
  ASSERT_EQ(reserialised.size(), generated.size());
  for (std::size_t i = 0; i < generated.size(); ++i)
    EXPECT_EQ(reserialised[i], generated[i].substr(2)) << "message " << i;
}

// Messages this side builds, read by the independent codec and written back by it,
// read here again to the same message.
TEST_F(RendezvousDifferentialTest, BuiltMessagesSurviveTheIndependentCodec) {
  // The seed is fixed, and the values are drawn inside braced lists, which C++ evaluates from left
  // to right. Drawing them as separate arguments of one function call would leave the order open,
  // and with it the messages built.
  std::mt19937_64 rng(77);
  auto text = [&] {
    // Every entry is complete UTF-8, from one to four bytes a character. proto3 strings must be
    // valid UTF-8, so a sequence cut in half could make the independent codec refuse the message.
    // The 7 in the index below must follow the size of this table.
    static const char* parts[] = {"a", "Z", " ", "\xC3\xA9", "\xE4\xB8\xAD", "\xF0\x9F\x98\x80", "/p?q=1"};
    std::string s;
    for (int i = rng() % 5; i > 0; --i) s += parts[rng() % 7];
    return s;
  };
  auto bytes = [&] {
    Bytes b(rng() % 40);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    return b;
  };
  // Mixes the edge values with a random one. Negative numbers matter because an int32 is extended
  // to 64 bits on the wire, so -1 takes ten bytes and not five. The random value is drawn on every
  // call, even when another entry is picked.
  auto i32 = [&] {
    const std::int32_t picks[] = {0, 1, -1, INT32_MAX, INT32_MIN, static_cast<std::int32_t>(rng())};
    return picks[rng() % 6];
  };
  auto headers = [&] {
    std::vector<HttpHeader> h(rng() % 4);
    for (auto& x : h) x = {text(), text(), {}};
    return h;
  };
  std::vector<RendezvousMessage> built;
  // The seven kinds take turns: 200 = 28 * 7 + 4, so the first four are built 29 times and the
  // other three 28 times.
  for (int i = 0; i < 200; ++i) {
    RendezvousMessage m;
    switch (i % 7) {
      case 0: m.set_test_nat_request({i32(), {}}); break;
      case 1: {
        TestNatResponse r{i32(), std::nullopt, {}};
        // About half of the responses carry the nested message. An absent one and a present one
        // must stay different on the way through the other codec, even if the fields of the nested
        // message hold their defaults.
        if (rng() % 2) r.cu = ConfigUpdate{i32(), {text(), text()}, {}};
        m.set_test_nat_response(r);
        break;
      }
      case 2: m.set_key_exchange({{bytes(), bytes()}, static_cast<std::uint32_t>(rng()), bytes(), {}}); break;
      case 3: m.set_http_proxy_request({text(), text(), headers(), bytes(), {}}); break;
      case 4: m.set_http_proxy_response({i32(), headers(), bytes(), text(), {}}); break;
      case 5: m.set_config_update({i32(), {text()}, {}}); break;
      // The payload is chosen by number here because the schema uses TextRecord for both 17 and
      // 26, so the type alone would not say which is meant.
      case 6: m.emplace<26>(TextRecord{text(), {}}); break;
    }
    built.push_back(std::move(m));
  }
  std::string wire;
  for (const auto& m : built) wire += to_hex(*m.write_to()) + "\n";
  const auto back = peer({"check"}, wire);
  ASSERT_EQ(back.size(), built.size());
  for (std::size_t i = 0; i < built.size(); ++i) {
    // Tested first because "ERR" is the script's mark for a message it could not parse, and the
    // steps below expect hex.
    ASSERT_NE(back[i], "ERR") << "message " << i;
    // The bytes can be compared directly since none of the seven payloads has a choice member, the
    // one case where the two codecs order fields differently.
    EXPECT_EQ(back[i], to_hex(*built[i].write_to())) << "message " << i;
    auto again = RendezvousMessage::merge_from(from_hex(back[i]));
    ASSERT_TRUE(again.has_value());
    // The byte check alone would miss a field that the writer left out, as it would be absent on
    // both sides. Comparing with the message as it was built catches that.
    EXPECT_EQ(*again, built[i]);
  }
}

}  // namespace
