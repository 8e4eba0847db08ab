/*
 * Checks that the two ways of reading a record agree, by feeding both the same text. A Form hides
 * a record's type behind one function that reads a document and writes the result back as text, so
 * the test loop can treat unlike records alike. For every seed text the loop parses a json::Value,
 * copies it into an editable Doc, lets a Mutator change and print that tree, and hands the text to
 * both paths. The Mutator's single random generator drives edits and whitespace alike, so the
 * order of calls decides which documents come out.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "libzandorix/ipc/records/config_records.hpp"
#include "libzandorix/ipc/records/file_jobs.hpp"
#include "libzandorix/ipc/records/fs.hpp"
#include "libzandorix/ipc/records/keyboard.hpp"
#include "libzandorix/ipc/records/login.hpp"
#include "libzandorix/ipc/records/mouse.hpp"
#include "libzandorix/ipc/records/portable_service.hpp"
#include "libzandorix/ipc/records/privacy_mode_state.hpp"
#include "libzandorix/ipc/records/switch_sides.hpp"
#include "libzandorix/ipc/records/whiteboard.hpp"
#include "records_test_util.hpp"

// Direct versus buffered reading on generated documents: valid records written
// by the writers, then mutated at random (members reordered, dropped, repeated,
// added; values replaced by values of other kinds; tagged objects turned into
// the array form or given their content first) and printed with random
// whitespace. Both paths must accept the same documents and read the same value.
// The mutations avoid the few forms on which the paths differ by design (a
// variant index in the array form, {} as a tag object's value, nesting deeper
// than the budget), which the per-record tables cover.

namespace {

using namespace records_test;
using namespace libzandorix::ipc;

// A record form with its writer, for comparing what was read.
struct Form {
  const char* name;
  // Gives the value written back as text, or nullopt when the document is refused. Comparing that
  // text needs no equality on the record types, but a difference shows only in what the writer
  // prints.
  std::function<std::optional<std::string>(std::string_view doc, bool direct)> read;
  // Texts made by the record's own writer, the starting points for mutation.
  std::vector<std::string> seeds;
};

template <class T, class W>
Form form(const char* name, json::ReadResult<T> (*parse)(json::Reader&),
          json::ReadResult<T> (*read)(json::Value&&), W write, const std::vector<T>& values) {
  // Both function pointers yield the same T, so one writer serves whichever path was taken.
  Codec<T> codec{parse, read};
  Form f{name,
         [codec, write](std::string_view doc, bool direct) -> std::optional<std::string> {
           auto v = direct ? read_direct(codec, doc) : read_buffered(codec, doc);
           // The error is dropped here, so the paths are compared on whether they refuse, not on
           // the message they give.
           if (!v) return std::nullopt;
           return written([&](json::Output& o) { write(o, *v); });
         },
         {}};
  for (const T& v : values) f.seeds.push_back(written([&](json::Output& o) { write(o, v); }));
  return f;
}

// Adapter for the buffered side: the form reads an optional server, while
// read_socks5_server_content yields a plain one. Null becomes an accepted empty optional, not a
// refusal, and an error is passed on under the new result type.
json::ReadResult<std::optional<Socks5Server>> read_opt_socks(json::Value&& v) {
  if (v.is_null()) return std::optional<Socks5Server>();
  auto s = read_socks5_server_content(std::move(v));
  if (!s) return std::unexpected(std::move(s.error()));
  return std::optional<Socks5Server>(std::move(*s));
}

// Sample values are chosen to reach different shapes of text: default records next to filled ones,
// absent optionals, empty strings and byte arrays, negative numbers, and variants with and without
// content.
std::vector<Form> forms() {
  Login login;
  login.id = 9;
  // A non-ASCII letter and a quote, so that the seed holds text the writer has to escape.
  login.name = "é\"";
  login.block_input = true;
  Config2 c2;
  c2.nat_type = 2;
  c2.socks = Socks5Server("p", "u", "w");
  c2.options = {{"a", "1"}, {"b", ""}};
  using P = DataPortableService;
  return {
      form<Login>("Login", parse_login_content, read_login_content, write_login, {Login{}, login}),
      form<ReadJobInitResult>(
          "ReadJobInitResult", parse_read_job_init_result_content,
          read_read_job_init_result_content, write_read_job_init_result,
          {{1, 2, true, 3, FileResultOk{{1, 2}}}, {0, 0, false, 0, FileResultErr{"e"}}}),
      form<FileDigestFromCM>("FileDigestFromCM", parse_file_digest_from_cm_content,
                             read_file_digest_from_cm_content, write_file_digest_from_cm,
                             {{1, 2, 3, 4, true, 5}}),
      form<AllFilesResult>("AllFilesResult", parse_all_files_result_content,
                           read_all_files_result_content, write_all_files_result,
                           {{1, 2, "p", FileResultOk{}}}),
      form<SwitchSidesUuid>("SwitchSidesUuid", parse_switch_sides_uuid_content,
                            read_switch_sides_uuid_content, write_switch_sides_uuid,
                            {{"u", "p", SwitchSidesUuidAction::Consume, true},
                             {"", "", SwitchSidesUuidAction::Check, std::nullopt}}),
      form<Config2>("Config2", parse_config2, read_config2, write_config2, {Config2{}, c2}),
      form<std::optional<Socks5Server>>("Socks5Server", parse_socks5_server, read_opt_socks,
                                        write_socks5_server, {Socks5Server("a", "b", "c")}),
      form<FS>("FS", parse_fs_content, read_fs_content, write_fs,
               {FS{FS::ReadDir{"/", true}},
                FS{FS::NewWrite{"/in", 3, 0, {{"a", 1}, {"b", 2}}, true, 3, -1}},
                FS{FS::WriteBlock{1, 2, json::SharedBytes(json::Bytes{1, 2}), false}},
                FS{FS::SendConfirm{{1, 2}}}, FS{FS::CheckDigest{1, 2, 3, 4, true, false}}}),
      form<DataKeyboard>("DataKeyboard", parse_keyboard_content, read_keyboard_content,
                         write_keyboard,
                         {DataKeyboard{DataKeyboard::KeyDown{Key::named(Key::Code::Shift)}},
                          DataKeyboard{DataKeyboard::KeyUp{Key::layout(U'x')}},
                          DataKeyboard{DataKeyboard::KeyClick{Key::raw_code(65)}},
                          DataKeyboard{DataKeyboard::Sequence{"ab"}}}),
      form<DataMouse>(
          "DataMouse", parse_mouse_content, read_mouse_content, write_mouse,
          {DataMouse{DataMouse::MoveTo{1, -2}}, DataMouse{DataMouse::Click{PointerButton::Right}},
           DataMouse{DataMouse::ScrollY{-3}}, DataMouse{DataMouse::Refresh{}}}),
      form<DataControl>("DataControl", parse_control_content, read_control_content, write_control,
                        {DataControl{DataControl::Resolution{1, 2, 3, 4}}}),
      form<P>("DataPortableService", parse_portable_service_content, read_portable_service_content,
              write_portable_service,
              {P{P::Ping{}}, P{P::ConnCount{std::nullopt}},
               P{P::Mouse{{json::Bytes{1}, -5, "s", 7, true, false}}},
               P{P::Pointer{{json::Bytes{}, 9}}}, P{P::AuthToken{"t"}}}),
      form<PrivacyModeStateContent>("PrivacyModeState", parse_privacy_mode_state_content,
                                    read_privacy_mode_state_content, write_privacy_mode_state,
                                    {PrivacyModeStateContent{7, PrivacyModeState::OffByPeer, "k"}}),
      form<WhiteboardContent>("Whiteboard", parse_whiteboard_content, read_whiteboard_content,
                              write_whiteboard,
                              {WhiteboardContent{"a", CustomEvent{Cursor{1.5f, -2, 3, 4, "t"}}},
                               WhiteboardContent{"b", CustomEvent{CustomEvent::Exit{}}}}),
  };
}

// --- mutation of a value tree ---------------------------------------------------------

// A mutable copy of a parsed document (the reader's trees are read-only).
struct Doc {
  using Kind = json::Value::Kind;
  // Only declared here because a Member holds a Doc by value, which needs Doc to be complete
  // first.
  struct Member;
  // Tells which one of the fields below carries the value; the rest keep their defaults.
  // Collecting nodes relies on this, since it walks items and members without looking at the kind.
  Kind kind = Kind::Null;
  bool b = false;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
  std::string s;
  std::vector<Doc> items;
  std::vector<Member> members;

  static Doc of(Kind k) {
    Doc d;
    d.kind = k;
    return d;
  }
  static Doc from(const json::Value& v);
};
struct Doc::Member {
  std::string key;
  Doc value;
};

// Deep copy by recursion. Strings and keys are copied into owned storage, and members keep their
// order and any repeats, so an unmutated tree prints the same content as the seed.
Doc Doc::from(const json::Value& v) {
  Doc d = of(v.kind());
  switch (v.kind()) {
    case Kind::Bool:
      d.b = v.as_bool();
      break;
    case Kind::U64:
      d.u = v.as_u64();
      break;
    case Kind::I64:
      d.i = v.as_i64();
      break;
    case Kind::F64:
      d.f = v.as_f64();
      break;
    case Kind::String:
      d.s = std::string(v.as_string());
      break;
    case Kind::Array:
      for (const auto& e : v.as_array()) d.items.push_back(from(e));
      break;
    case Kind::Object:
      for (const auto& m : v.as_object())
        d.members.push_back(Member{std::string(m.key), from(m.value)});
      break;
    case Kind::Null:
      break;
  }
  return d;
}

class Mutator {
 public:
  using Kind = json::Value::Kind;
  // The same seed and the same calls give the same documents again, which makes a failing one
  // reproducible.
  explicit Mutator(std::uint32_t seed) : rng_(seed) {}

  // Picks one node of the whole tree with equal chance, then one of eight edits. An edit that does
  // not suit the node's kind leaves it alone: dropping a member from a number, for example,
  // changes nothing. A call may therefore have no effect.
  void mutate(Doc& root) {
    // Collected anew on every call, because the pointers lead into vectors that an edit may
    // reallocate or destroy. Only one node is edited before the list is discarded.
    std::vector<Doc*> nodes;
    collect(root, nodes);
    // The list is never empty, as the root is always its first entry.
    Doc& v = *nodes[pick(nodes.size())];
    const bool is_object = v.kind == Kind::Object;
    const bool is_array = v.kind == Kind::Array;
    switch (pick(8)) {
      case 0:  // replace by a value of another kind
        // The kind of the old node is not compared, so a number can also be replaced by another
        // number. Anything below the node goes with it.
        v = other_value();
        break;
      case 1:  // reorder members or elements
        if (is_object) std::shuffle(v.members.begin(), v.members.end(), rng_);
        // Arrays only have their first two elements exchanged, where objects are fully shuffled.
        if (is_array && v.items.size() > 1) std::swap(v.items[0], v.items[1]);
        break;
      case 2:  // drop a member or element
        if (is_object && !v.members.empty())
          v.members.erase(v.members.begin() + pick(v.members.size()));
        if (is_array && !v.items.empty()) v.items.erase(v.items.begin() + pick(v.items.size()));
        break;
      case 3:  // repeat a member, or add an element
        if (is_object && !v.members.empty()) {
          // The copy goes to the end with its value unchanged: {"a":1,"b":2} can become
          // {"a":1,"b":2,"a":1}. Both paths must treat the repeated name alike.
          Doc::Member m = v.members[pick(v.members.size())];
          v.members.push_back(std::move(m));
        }
        if (is_array) v.items.push_back(other_value());
        break;
      case 4:  // a member no record knows
        // Picking from size + 1 positions includes the end, so an empty object can receive the
        // member too.
        if (is_object)
          v.members.insert(v.members.begin() + pick(v.members.size() + 1),
                           Doc::Member{"x", other_value()});
        break;
      case 5:  // the array form of an adjacently tagged object, or back
        // Turns {"t":T,"c":C} into [T,C], and only when exactly these two members stand in this
        // order. An array node is left as it is.
        if (is_object && v.members.size() == 2 && v.members[0].key == "t" &&
            v.members[1].key == "c") {
          // Built apart from v, because assigning to v destroys the members the two values are
          // moved from.
          Doc items = Doc::of(Kind::Array);
          items.items.push_back(std::move(v.members[0].value));
          items.items.push_back(std::move(v.members[1].value));
          v = std::move(items);
        }
        break;
      case 6:  // a tag as a one-member object
        if (is_object && !v.members.empty() && v.members[0].key == "t" &&
            v.members[0].value.kind == Kind::String) {
          // {"t":"Exit"} becomes {"t":{"Exit":null}}. The name is copied out before the assignment
          // below replaces the string that holds it.
          Doc tag = Doc::of(Kind::Object);
          tag.members.push_back(Doc::Member{v.members[0].value.s, Doc()});
          v.members[0].value = std::move(tag);
        }
        break;
      default:  // the content before the tag
        // Exchanges the first two members whatever the second one is called. With {"c":C,"t":T} a
        // reader meets the content before it knows the variant.
        if (is_object && v.members.size() >= 2 && v.members[0].key == "t")
          std::swap(v.members[0], v.members[1]);
        break;
    }
  }

  // The tree as text with random whitespace between tokens.
  std::string print(const Doc& v) {
    std::string out;
    print(v, out);
    return out;
  }

 private:
  std::size_t pick(std::size_t n) {
    // Zero is handled first because n - 1 would wrap round to the largest size_t. The 0 returned
    // then is no valid index, so callers check for emptiness before using it.
    return n == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_);
  }

  // Lists a node before its children. Member keys are not nodes, so replacing a picked node never
  // renames a member.
  void collect(Doc& v, std::vector<Doc*>& out) {
    out.push_back(&v);
    for (auto& e : v.items) collect(e, out);
    for (auto& m : v.members) collect(m.value, out);
  }

  // Draws from eleven fixed values, picked to sit on the border of what record fields take: null,
  // a negative number, a fraction, an empty array and others.
  Doc other_value() {
    Doc d;
    switch (pick(11)) {
      case 0:
        return d;
      case 1:
        d = Doc::of(Kind::Bool);
        d.b = pick(2) == 1;
        return d;
      case 2:
        d = Doc::of(Kind::U64);
        // 300 does not fit in 8 bits, and 4294967296 is 2^32, one more than 32 unsigned bits can
        // hold.
        d.u = pick(2) ? 300 : 4294967296ull;
        return d;
      case 3:
        d = Doc::of(Kind::I64);
        d.i = -1;
        return d;
      case 4:
        d = Doc::of(Kind::F64);
        d.f = 1.5;
        return d;
      case 5:
        d = Doc::of(Kind::String);
        // Also the name of a SwitchSidesUuidAction, so this replacement can be valid where that
        // action is expected.
        d.s = "Check";
        return d;
      case 6:
        d = Doc::of(Kind::String);
        d.s = "s\n";
        return d;
      case 7: {
        d = Doc::of(Kind::Array);
        Doc one = Doc::of(Kind::U64);
        one.u = 1;
        d.items.push_back(std::move(one));
        return d;
      }
      case 8:
        return Doc::of(Kind::Array);
      case 9:
        d = Doc::of(Kind::U64);
        d.u = 7;
        return d;
      default: {
        d = Doc::of(Kind::Object);
        Doc v = Doc::of(Kind::String);
        v.s = "v";
        d.members.push_back(Doc::Member{"k", std::move(v)});
        return d;
      }
    }
  }

  void ws(std::string& out) {
    // Three of the seven entries are empty, so about 43% of the gaps get nothing. The others cover
    // all four JSON whitespace characters. The count passed to pick must match the array's length.
    static const char* spaces[] = {"", "", "", " ", "\n", "\t", "\r\n  "};
    out += spaces[pick(7)];
  }

  static void print_string(std::string_view s, std::string& out) {
    // Uses the library's own string writer, so quotes and control characters in keys and values
    // come out escaped.
    json::Output o;
    json::write_string(o, s);
    out += o.view();
  }

  void print(const Doc& v, std::string& out) {
    // Whitespace goes before and after every value, so the document itself also starts and ends
    // with some.
    ws(out);
    switch (v.kind) {
      case Kind::Null:
        out += "null";
        break;
      case Kind::Bool:
        out += v.b ? "true" : "false";
        break;
      case Kind::U64:
        out += std::to_string(v.u);
        break;
      case Kind::I64:
        out += std::to_string(v.i);
        break;
      case Kind::F64: {
        char buf[40];
        // 17 significant digits are enough to bring any double back exactly.
        std::snprintf(buf, sizeof buf, "%.17g", v.f);
        std::string s = buf;
        // %.17g prints 2.0 as "2", which would be read back as an integer; adding ".0" keeps the
        // number's kind.
        if (s.find_first_of(".e") == std::string::npos) s += ".0";
        out += s;
        break;
      }
      case Kind::String:
        print_string(v.s, out);
        break;
      case Kind::Array: {
        out += '[';
        bool first = true;
        for (const auto& e : v.items) {
          if (!first) out += ',';
          first = false;
          print(e, out);
        }
        ws(out);
        out += ']';
        break;
      }
      case Kind::Object: {
        out += '{';
        bool first = true;
        for (const auto& m : v.members) {
          if (!first) out += ',';
          first = false;
          ws(out);
          print_string(m.key, out);
          ws(out);
          out += ':';
          print(m.value, out);
        }
        ws(out);
        out += '}';
        break;
      }
    }
    ws(out);
  }

  std::mt19937 rng_;
};

TEST(RecordDifferentialTest, GeneratedDocuments_BothPathsAgree) {
  // The 33 seeds with 400 rounds each make 13200 documents, split between these two counts.
  std::size_t accepted = 0, refused = 0;
  for (const Form& f : forms()) {
    // Seeding from the name keeps a form's documents independent of where it stands in the list.
    // One Mutator serves all seeds of a form, so later seeds continue its sequence.
    Mutator m(std::hash<std::string>{}(f.name) & 0xffffffffu);
    for (const std::string& seed : f.seeds) {
      for (int round = 0; round < 400; ++round) {
        // Parsed afresh in each round, so edits never pile up from one round to the next.
        json::Reader r(seed);
        auto parsed = r.parse_value();
        ASSERT_TRUE(parsed.has_value()) << seed;
        Doc tree = Doc::from(*parsed);
        // Round 0 changes only whitespace; after that rounds 1, 2, 3 apply 2, 3 and 1 edits, and
        // so on in turn.
        int mutations = round == 0 ? 0 : 1 + round % 3;
        for (int i = 0; i < mutations; ++i) m.mutate(tree);
        std::string doc = m.print(tree);
        auto d = f.read(doc, true);
        auto b = f.read(doc, false);
        // Must hold before the values are compared, since *b may only be read when both paths
        // accepted.
        ASSERT_EQ(d.has_value(), b.has_value()) << f.name << ": " << doc;
        if (d) {
          ASSERT_EQ(*d, *b) << f.name << ": " << doc;
          ++accepted;
        } else {
          ++refused;
        }
        // Agreement alone would also hold if both paths refused everything, so the untouched seed
        // has to be accepted.
        if (round == 0) {
          ASSERT_TRUE(d.has_value()) << f.name << " seed not read back: " << doc;
        }
      }
    }
  }
  // The mutations must exercise both outcomes, not just one.
  EXPECT_GT(accepted, 1000u);
  EXPECT_GT(refused, 1000u);
}

}  // namespace
