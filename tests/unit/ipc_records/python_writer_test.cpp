/*
 * Sends the text of the record writers through a Python script and expects "same" back for each
 * line. For each string of a fixed list the test fills records with that string and with integers,
 * some at the ends of their ranges, and add() collects the rendered text as lines. The whole list
 * goes to Python in one run, and the answers come back in the same order, so the n-th answer
 * belongs to the n-th line. What this confirms is escaping, separators and member order; values
 * are not compared with the record they came from.
 */
#include <gtest/gtest.h>

#include <random>
#include <sstream>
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
#include "records_python.hpp"
#include "records_test_util.hpp"

// Every writer's output against Python's json module: Python reads it, checks
// that no object repeats a key and that each record's members stand in the
// declared order of its fields (kept here independently of the writers), builds
// the dicts in that order and dumps them compactly; the text must come back byte
// for byte. Floats are kept as the writer's tokens (Python would re-format them).

namespace {

using namespace records_test;
using namespace libzandorix::ipc;

// A member set is looked up without regard to order and yields the one order it must have, so no
// two lists in DECLARED may hold the same names: the later would replace the earlier. An empty
// object passes as a map. Input is split at "\n" alone because splitlines() would also cut at
// U+2028, which may stand unescaped in a string. A float such as 640.5 becomes a string wrapped in
// U+E000, and stripping marks and quotes after the dump leaves 640.5 again.
constexpr const char* kOracle = R"PY(
import json, sys

DECLARED = [
    ["id", "is_file_transfer", "is_view_camera", "is_terminal", "peer_id", "name", "avatar",
     "authorized", "port_forward", "keyboard", "clipboard", "audio", "file",
     "file_transfer_enabled", "restart", "recording", "block_input", "privacy_mode", "from_switch"],
    ["id", "file_num", "include_hidden", "conn_id", "result"],
    ["id", "file_num", "compressed", "conn_id"],
    ["id", "file_num", "conn_id"],
    ["id", "file_num", "err", "conn_id"],
    ["id", "file_num", "last_modified", "file_size", "is_resume", "conn_id"],
    ["id", "conn_id", "path", "result"],
    ["id", "enc_id", "password", "salt", "key_pair", "key_confirmed", "keys_confirmed"],
    ["enc_id", "password", "salt", "key_pair", "key_confirmed", "keys_confirmed"],
    ["rendezvous_server", "nat_type", "serial", "unlock_pin", "trusted_devices", "socks", "options"],
    ["proxy", "username", "password"],
    ["t", "c"], ["t"], ["Ok"], ["Err"], ["Layout"], ["Raw"],
    ["dir", "include_hidden"],
    ["path", "id", "recursive"],
    ["path", "id", "file_num"],
    ["path", "id"],
    ["path", "id", "file_num", "files", "overwrite_detection", "total_size", "conn_id"],
    ["id"],
    ["id", "file_num", "data", "compressed"],
    ["id", "file_num"],
    ["id", "file_num", "err"],
    ["id", "file_num", "offset_blk"],
    ["id", "file_num", "file_size", "last_modified", "is_upload", "is_resume"],
    ["id", "path", "new_name"],
    ["path", "id", "file_num", "include_hidden", "conn_id", "overwrite_detection"],
    ["id", "conn_id"],
    ["id", "file_num", "skip", "offset_blk", "conn_id"],
    ["path", "id", "include_hidden", "conn_id"],
    ["minx", "maxx", "miny", "maxy"],
    ["t", "x", "y", "argb", "btns", "text"],
]
BY_KEYS = {frozenset(d): d for d in DECLARED}
MARK = "\ue000"

def hook(pairs):
    keys = [k for k, _ in pairs]
    if len(set(keys)) != len(keys):
        raise ValueError("repeated key in %r" % keys)
    order = BY_KEYS.get(frozenset(keys))
    if order is None:
        # A map (options, keys_confirmed): its order carries no meaning.
        if not all(k.startswith("map-") for k in keys):
            raise ValueError("undeclared member set %r" % keys)
        return dict(pairs)
    if keys != order:
        raise ValueError("members %r out of declared order %r" % (keys, order))
    values = dict(pairs)
    return {k: values[k] for k in order}

for line in sys.stdin.read().split("\n"):
    if not line:
        continue
    value = json.loads(line, object_pairs_hook=hook, parse_float=lambda s: MARK + s + MARK)
    text = json.dumps(value, ensure_ascii=False, separators=(",", ":"))
    text = text.replace('"' + MARK, "").replace(MARK + '"', "")
    print("same" if text == line else "diff " + text)
)PY";

// Texts that exercise every escape and some non-ASCII.
std::vector<std::string> texts() {
  // The explicit length 4 keeps the fourth text from ending at its leading NUL. The last one is a
  // backslash followed by u0041: a writer that let the backslash through unescaped would have it
  // read back as the letter A.
  std::vector<std::string> out = {"",
                                  "plain",
                                  "quote\" back\\slash /slash",
                                  std::string("\x00\x01\x1f\x7f", 4),
                                  "\b\f\n\r\t",
                                  "é ✓ 𝄞 \xE2\x80\xA8",
                                  "\\u0041"};
  // A fixed seed and a plain remainder give the same 20 strings on each platform, which a standard
  // distribution would not promise. Values stay in 0 to 127, so quotes, backslashes and controls
  // may occur while the string remains valid UTF-8.
  std::mt19937 rng(7);
  for (int i = 0; i < 20; ++i) {
    std::string s;
    for (int j = 0; j < 12; ++j) {
      int c = static_cast<int>(rng() % 0x80);
      s.push_back(static_cast<char>(c));
    }
    out.push_back(s);
  }
  return out;
}

// Renders one record into a fresh Output and keeps the text as one line. A raw line break in it
// would split the record in two for the script, so those in the texts have to come out escaped.
template <class T, class W>
void add(std::vector<std::string>& lines, const T& v, W write) {
  lines.push_back(written([&](json::Output& o) { write(o, v); }));
}

TEST(RecordWriterPythonTest, EveryWriter_MatchesPythonByteForByte) {
  if (!python_available()) GTEST_SKIP() << "/usr/bin/python3 is missing";
  std::vector<std::string> lines;
  // Starts at the lowest 32-bit value and becomes n / 3 + 7 after each text: -715827875, then
  // -238609284, until it settles at 10, since 10 / 3 + 7 is 10. Sign and digit count vary on the
  // way without leaving the range.
  std::int32_t n = -2147483648;
  for (const std::string& t : texts()) {
    Login login;
    login.id = n;
    login.peer_id = login.name = login.avatar = login.port_forward = t;
    login.keyboard = login.from_switch = true;
    add(lines, login, write_login);
    add(lines, ReadJobInitResult{n, 2, true, 3, FileResultOk{{0, 255}}},
        write_read_job_init_result);
    add(lines, FileBlockFromCM{1, n, {}, true, 3}, write_file_block_from_cm);
    add(lines, FileReadDone{1, 0, n}, write_file_read_done);
    add(lines, FileReadError{1, 2, t, 3}, write_file_read_error);
    // 18446744073709551615 is 2^64 - 1. Python integers have no upper bound, so the digits return
    // intact where a double would round them.
    add(lines, FileDigestFromCM{1, 2, 18446744073709551615ull, 0, true, n},
        write_file_digest_from_cm);
    add(lines, AllFilesResult{1, 2, t, FileResultErr{t}}, write_all_files_result);
    add(lines, SwitchSidesUuid{t, t, SwitchSidesUuidAction::Consume, false},
        write_switch_sides_uuid);

    // The two halves of the pair are filled in turn: here the second with the first left at its
    // defaults, below the other way round.
    Config2 c2;
    c2.rendezvous_server = c2.unlock_pin = c2.trusted_devices = t;
    c2.nat_type = n;
    c2.serial = 2147483647;
    c2.socks = Socks5Server(t, t, t);
    // None of the texts is "a" or "b", so the two keys of a map differ and the script finds no
    // repeated key.
    c2.options = {{"map-a", t}, {"map-" + t, "v"}};
    add(lines, std::optional<ConfigRecords>(ConfigRecords{Config{}, c2}),
        write_config_records_value);
    Config c;
    // With the empty text the id is empty too. DECLARED holds this member set both with and
    // without "id", so either form is accepted.
    c.id = c.enc_id = c.password = c.salt = t;
    c.key_pair = qem_common::config::KeyPair(t, "\x01");
    c.key_confirmed = true;
    c.keys_confirmed = {{"map-" + t, true}, {"map-b", false}};
    add(lines, std::optional<ConfigRecords>(ConfigRecords{c, Config2{}}),
        write_config_records_value);

    add(lines, FS{FS::ReadEmptyDirs{t, true}}, write_fs);
    add(lines, FS{FS::RemoveDir{t, n, false}}, write_fs);
    add(lines, FS{FS::RemoveFile{t, 1, 2}}, write_fs);
    add(lines, FS{FS::CreateDir{t, 1}}, write_fs);
    add(lines, FS{FS::NewWrite{t, 1, 2, {{t, 18446744073709551615ull}, {"", 0}}, true, 5, n}},
        write_fs);
    add(lines, FS{FS::CancelWrite{n}}, write_fs);
    add(lines, FS{FS::WriteBlock{1, 2, json::SharedBytes::from_text(t), true}}, write_fs);
    add(lines, FS{FS::WriteDone{1, 2}}, write_fs);
    add(lines, FS{FS::WriteError{1, 2, t}}, write_fs);
    add(lines, FS{FS::WriteOffset{1, 2, 4294967295u}}, write_fs);
    add(lines, FS{FS::CheckDigest{1, 2, 3, 4, false, true}}, write_fs);
    add(lines, FS{FS::SendConfirm{{1, 2, 3}}}, write_fs);
    add(lines, FS{FS::Rename{1, t, t}}, write_fs);
    add(lines, FS{FS::ReadFile{t, 1, 2, true, 3, true}}, write_fs);
    add(lines, FS{FS::CancelRead{1, 2}}, write_fs);
    add(lines, FS{FS::SendConfirmForRead{1, 2, true, 3, 4}}, write_fs);
    add(lines, FS{FS::ReadAllFiles{t, 1, false, 2}}, write_fs);

    add(lines, DataKeyboard{DataKeyboard::Sequence{t}}, write_keyboard);
    // The mask keeps the character in 0 to 127 whatever the sign of char: "é" begins with byte
    // 0xC3, and 0xC3 & 0x7f is 0x43, the letter C. The empty text has no first character and uses
    // a quote instead.
    add(lines,
        DataKeyboard{DataKeyboard::KeyUp{
            Key::layout(t.empty() ? U'"' : static_cast<char32_t>(t[0] & 0x7f))}},
        write_keyboard);
    add(lines, DataKeyboard{DataKeyboard::GetKeyState{Key::raw_code(65535)}}, write_keyboard);
    add(lines, DataKeyboardResponse{DataKeyboardResponse::GetKeyState{true}},
        write_keyboard_response);
    add(lines, DataMouse{DataMouse::MoveRelative{n, 2147483647}}, write_mouse);
    add(lines, DataMouse{DataMouse::Up{PointerButton::ScrollLeft}}, write_mouse);
    add(lines, DataMouse{DataMouse::Refresh{}}, write_mouse);
    add(lines, DataControl{DataControl::Resolution{n, 1, 2, 3}}, write_control);
    using P = DataPortableService;
    add(lines, P{P::Mouse{{json::Bytes{1, 2}, n, t, 4294967295u, true, false}}},
        write_portable_service);
    add(lines, P{P::ConnCount{18446744073709551615ull}}, write_portable_service);
    add(lines, P{P::RequestStart{}}, write_portable_service);
    add(lines, PrivacyModeStateContent{n, PrivacyModeState::OffSucceeded, t},
        write_privacy_mode_state);
    // Python would print -1.5e-7 as -1.5e-07, so this number depends on the script keeping the
    // token. 4278190335 is above the signed 32-bit maximum and would turn negative if written as
    // signed.
    add(lines, WhiteboardContent{t, CustomEvent{Cursor{640.5f, -1.5e-7f, 4278190335u, n, t}}},
        write_whiteboard);
    add(lines, WhiteboardContent{t, CustomEvent{CustomEvent::Exit{}}}, write_whiteboard);
    n = n / 3 + 7;
  }
  std::string input;
  for (const auto& l : lines) input += l + "\n";
  auto out = run_python(kOracle, input);
  // An undeclared, repeated or misplaced member raises an exception in the script, which then
  // exits non-zero, and no line is compared. A mere difference in text yields a "diff" answer for
  // its own line instead.
  ASSERT_TRUE(out.has_value()) << "python refused the writers' output";
  std::istringstream results(*out);
  std::string result;
  for (const auto& l : lines) {
    // The script skips empty lines, so a writer that produced nothing would leave one answer too
    // few and this read would fail at the end.
    ASSERT_TRUE(std::getline(results, result));
    EXPECT_EQ(result, "same") << "ours:   " << l;
  }
}

}  // namespace
