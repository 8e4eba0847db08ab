// The hardware-codec record: its JSON forms, the held copy and the "_hwcodec" file.

#include "velmo/common/hwcodec.hpp"

#include <array>
#include <mutex>

#include "qem_common/config/record_file.hpp"
#include "qem_common/debug_text.hpp"
#include "qem_common/json/output.hpp"
#include "qem_common/json/reader.hpp"
#include "qem_common/json/values.hpp"
#include "qem_common/json/writer.hpp"
#include "qem_common/log.hpp"

namespace velmo::common::hwcodec {
namespace {

// Turns the record into JSON text and back, and keeps the copy shared by the whole process.
// Incoming text enters at read_config, which hands a Reader down through read_record,
// read_codec_list and read_codec to read_codec_field; the first error travels straight back up and
// the partly filled record is dropped. set_config then writes the file, stores the record and
// raises the flag, in that order, while get_config tests the flag first and copies the record
// second. The name tables serve both directions, so reading and writing agree on the spelling.
constexpr std::string_view kLogTarget = "velmo::common::hwcodec";
constexpr std::string_view kSuffix = "_hwcodec";

namespace json = qem_common::json;
using json::Reader;
using json::ReadResult;
using json::ReadStatus;

// A name's position is its DataFormat value: read_enum returns an index that is cast to the enum,
// and name_of uses the value as an index. "VP9" at index 3 is DataFormat::VP9, so a new order here
// without one in the enum would silently swap formats.
constexpr std::array<std::string_view, 5> kFormatNames = {"H264", "H265", "VP8", "VP9", "AV1"};
// The same pairing holds with AVHWDeviceType, whose values run from 0 to 11 without a gap.
constexpr std::array<std::string_view, 12> kDeviceNames = {
    "AV_HWDEVICE_TYPE_NONE",         "AV_HWDEVICE_TYPE_VDPAU",      "AV_HWDEVICE_TYPE_CUDA",
    "AV_HWDEVICE_TYPE_VAAPI",        "AV_HWDEVICE_TYPE_DXVA2",      "AV_HWDEVICE_TYPE_QSV",
    "AV_HWDEVICE_TYPE_VIDEOTOOLBOX", "AV_HWDEVICE_TYPE_D3D11VA",    "AV_HWDEVICE_TYPE_DRM",
    "AV_HWDEVICE_TYPE_OPENCL",       "AV_HWDEVICE_TYPE_MEDIACODEC", "AV_HWDEVICE_TYPE_VULKAN"};

// The order sets both the array form of a record and the index that read_config_field acts on: 0,
// 1 and 2.
constexpr std::array<std::string_view, 3> kConfigFields = {"signature", "ram_encode", "ram_decode"};
// The order must match the cases in read_codec_field. mc_name is absent, so a member with that
// name takes the unknown-key path and its value is thrown away.
constexpr std::array<std::string_view, 4> kCodecFields = {"name", "format", "priority", "hwdevice"};

// Each mutex guards the member declared right after it. The record is optional because it is empty
// before the first report and again after reset_record.
struct Held {
  std::mutex record_mutex;
  std::optional<HwCodecConfig> record;  // HWCODEC_CONFIG
  std::mutex flag_mutex;
  bool set_by_ipc = false;  // HWCODEC_CONFIG_SET_BY_IPC
};

// Built on first use and never deleted, so a thread still running while the process exits cannot
// meet a destroyed mutex.
Held& held() {
  static auto* h = new Held;
  return *h;
}

template <std::size_t N>
std::optional<std::size_t> index_in(const std::array<std::string_view, N>& names,
                                    std::string_view name) {
  // The match is exact and case-sensitive: "h264" is not found in kFormatNames.
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == name) return i;
  }
  return std::nullopt;
}

// An enumeration value: its name as a string, or an object with that name as its
// only key and null as its value.
template <std::size_t N>
ReadResult<std::size_t> read_enum(Reader& r, const std::array<std::string_view, N>& names,
                                  std::string_view what) {
  // Both spellings give the same index: "VP9" and {"VP9":null} each yield 3 from kFormatNames.
  const int c = r.peek_ws();
  if (c == '"') {
    auto s = r.parse_str();
    if (!s) return std::unexpected(std::move(s.error()));
    if (auto i = index_in(names, *s)) return *i;
    return r.fail(json::unknown_variant(*s, names));
  }
  if (c != '{') return std::unexpected(r.invalid_type_here(what));
  if (auto s = r.enter(); !s) return std::unexpected(std::move(s.error()));
  r.advance();
  bool first = true;
  auto key = r.next_key(first);
  if (!key) return std::unexpected(std::move(key.error()));
  if (!*key) return r.fail(json::invalid_length(0, what));
  // The name is looked up before the colon and the value are read, so an unknown name is reported
  // even when what follows it is malformed too.
  auto index = index_in(names, **key);
  if (!index) return r.fail(json::unknown_variant(**key, names));
  if (auto s = r.parse_colon(); !s) return std::unexpected(std::move(s.error()));
  // Only null may follow the name; {"VP9":1} is refused as a wrong type.
  if (r.peek_ws() != 'n') return std::unexpected(r.invalid_type_here("unit variant"));
  if (auto s = r.parse_null(); !s) return std::unexpected(std::move(s.error()));
  auto more = r.next_key(first);
  if (!more) return std::unexpected(std::move(more.error()));
  // Reading stops at a second key, whatever its name, so the reported length is 2 even if more
  // keys follow.
  if (*more) return r.fail(json::invalid_length(2, what));
  r.end_object();
  return *index;
}

// Reads the value of an unknown member in full, so the nesting limit applies to it.
ReadStatus discard_value(Reader& r) {
  auto v = r.parse_value();
  if (!v) return std::unexpected(std::move(v.error()));
  return {};
}

// The index is a position in kCodecFields; callers pass 0 to 3, and the default case takes 3. A
// failed read leaves the member as it was, and read_codec then gives up the whole entry.
ReadStatus read_codec_field(Reader& r, std::size_t index, CodecInfo& codec) {
  switch (index) {
    case 0: {
      auto s = json::parse_string(r);
      if (!s) return std::unexpected(std::move(s.error()));
      codec.name = std::move(*s);
      return {};
    }
    case 1: {
      auto f = read_enum(r, kFormatNames, "enum DataFormat");
      if (!f) return std::unexpected(std::move(f.error()));
      codec.format = static_cast<DataFormat>(*f);
      return {};
    }
    case 2: {
      auto p = json::parse_i32(r);
      if (!p) return std::unexpected(std::move(p.error()));
      codec.priority = *p;
      return {};
    }
    default: {
      auto d = read_enum(r, kDeviceNames, "enum AVHWDeviceType");
      if (!d) return std::unexpected(std::move(d.error()));
      codec.hwdevice = static_cast<AVHWDeviceType>(*d);
      return {};
    }
  }
}

// Fills an entry from either form, by position in an array or by name in any order in an object.
// Both demand all four members, so no default value of theirs survives a successful read; mc_name
// stays empty.
ReadResult<CodecInfo> read_codec(Reader& r) {
  CodecInfo codec;
  const int c = r.peek_ws();
  if (c == '[') {
    if (auto s = json::parse_array_open(r, "struct CodecInfo"); !s) {
      return std::unexpected(std::move(s.error()));
    }
    bool first = true;
    for (std::size_t i = 0; i < kCodecFields.size(); ++i) {
      auto more = r.next_element(first);
      if (!more) return std::unexpected(std::move(more.error()));
      // Here i equals the number of elements already read: ["x","H264"] fails at i = 2 and reports
      // length 2.
      if (!*more) return r.fail(json::invalid_length(i, "struct CodecInfo with 4 elements"));
      if (auto s = read_codec_field(r, i, codec); !s) return std::unexpected(std::move(s.error()));
    }
    // The loop stops after four elements without asking for another, so a fifth one is refused
    // here.
    if (auto s = r.end_tuple(); !s) return std::unexpected(std::move(s.error()));
    return codec;
  }
  if (auto s = json::parse_object_open(r, "struct CodecInfo"); !s) {
    return std::unexpected(std::move(s.error()));
  }
  // Indexed like kCodecFields. It catches a repeated key inside the loop and a missing one after
  // it.
  std::array<bool, 4> seen{};
  bool first = true;
  for (;;) {
    auto key = r.next_key(first);
    if (!key) return std::unexpected(std::move(key.error()));
    if (!*key) break;
    auto index = index_in(kCodecFields, **key);
    if (auto s = r.parse_colon(); !s) return std::unexpected(std::move(s.error()));
    if (!index) {
      // The value has to be consumed even though it is unused, or the next call to next_key would
      // start in front of it.
      if (auto s = discard_value(r); !s) return std::unexpected(std::move(s.error()));
      continue;
    }
    // Tested before the value is read, so a repeated key cannot overwrite the first value.
    if (seen[*index]) return r.fail(json::duplicate_field(kCodecFields[*index]));
    seen[*index] = true;
    if (auto s = read_codec_field(r, *index, codec); !s) {
      return std::unexpected(std::move(s.error()));
    }
  }
  // Checked in table order: {"priority":1} lacks three members, and "name" is the one reported.
  for (std::size_t i = 0; i < seen.size(); ++i) {
    if (!seen[i]) return r.fail(json::missing_field(kCodecFields[i]));
  }
  r.end_object();
  return codec;
}

// Appends entries in the order of the text. When one fails, the earlier ones remain in the vector,
// but read_record returns the error and discards the record that holds it.
ReadStatus read_codec_list(Reader& r, std::vector<CodecInfo>& out) {
  if (auto s = json::parse_array_open(r, "a sequence"); !s) return s;
  bool first = true;
  for (;;) {
    auto more = r.next_element(first);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    auto codec = read_codec(r);
    if (!codec) return std::unexpected(std::move(codec.error()));
    out.push_back(std::move(*codec));
  }
  r.end_array();
  return {};
}

ReadStatus read_config_field(Reader& r, std::size_t index, HwCodecConfig& config) {
  if (index == 0) {
    auto v = json::parse_u64(r);
    if (!v) return std::unexpected(std::move(v.error()));
    config.signature = *v;
    return {};
  }
  // Any index other than 0 or 1 goes to ram_decode; read_record passes no index above 2.
  return read_codec_list(r, index == 1 ? config.ram_encode : config.ram_decode);
}

// Unlike read_codec, this accepts absent members and leaves their defaults: {} gives signature 0
// and two empty lists, and [7] gives signature 7 with the same empty lists.
ReadResult<HwCodecConfig> read_record(Reader& r) {
  HwCodecConfig config;
  const int c = r.peek_ws();
  if (c == '[') {
    if (auto s = json::parse_array_open(r, "struct HwCodecConfig"); !s) {
      return std::unexpected(std::move(s.error()));
    }
    bool first = true;
    for (std::size_t i = 0;; ++i) {
      auto more = r.next_element(first);
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) break;
      // Reached only when another element exists. For [7,[],[],0] the fourth one arrives at i = 3
      // and is reported as length 4 without its value being read.
      if (i == kConfigFields.size()) {
        return r.fail(json::invalid_length(i + 1, "struct HwCodecConfig with 3 elements"));
      }
      if (auto s = read_config_field(r, i, config); !s) {
        return std::unexpected(std::move(s.error()));
      }
    }
    r.end_array();
    return config;
  }
  if (auto s = json::parse_object_open(r, "struct HwCodecConfig"); !s) {
    return std::unexpected(std::move(s.error()));
  }
  std::array<bool, 3> seen{};
  bool first = true;
  for (;;) {
    auto key = r.next_key(first);
    if (!key) return std::unexpected(std::move(key.error()));
    if (!*key) break;
    auto index = index_in(kConfigFields, **key);
    if (auto s = r.parse_colon(); !s) return std::unexpected(std::move(s.error()));
    if (!index) {
      if (auto s = discard_value(r); !s) return std::unexpected(std::move(s.error()));
      continue;
    }
    // Besides refusing the repeat, this ensures that each list is read at most once and starts out
    // empty.
    if (seen[*index]) return r.fail(json::duplicate_field(kConfigFields[*index]));
    seen[*index] = true;
    if (auto s = read_config_field(r, *index, config); !s) {
      return std::unexpected(std::move(s.error()));
    }
  }
  r.end_object();
  return config;
}

// Writes the members in the order of kCodecFields, which lets read_codec take them back. mc_name
// is left out and so is lost in a round trip.
void write_codec_compact(json::Output& out, const CodecInfo& codec) {
  auto obj = json::ObjectWriter::open(out);
  json::write_string_field(obj, "name", codec.name);
  json::write_string_field(obj, "format", name_of(codec.format));
  json::write_i32_field(obj, "priority", codec.priority);
  json::write_string_field(obj, "hwdevice", name_of(codec.hwdevice));
  obj.close();
}

void write_list_compact(json::Output& out, const std::vector<CodecInfo>& list) {
  auto seq = json::SequenceWriter::open(out);
  for (const auto& codec : list) write_codec_compact(seq.element(), codec);
  seq.close();
}

void indent(json::Output& out, int level) {
  for (int i = 0; i < level; ++i) out.append("  ");
}

// Expects the list's key to be written already at level 1. Entries sit at level 2 (four spaces),
// their members at level 3 (six), and the closing bracket returns to level 1 (two). The comma or
// line feed after the bracket is left to to_pretty_json.
void write_list_pretty(json::Output& out, const std::vector<CodecInfo>& list) {
  // Without this an empty list would be spread over two lines instead of being written as [].
  if (list.empty()) {
    out.append("[]");
    return;
  }
  out.append("[\n");
  for (std::size_t i = 0; i < list.size(); ++i) {
    const CodecInfo& codec = list[i];
    indent(out, 2);
    out.append("{\n");
    indent(out, 3);
    out.append("\"name\": ");
    json::write_string(out, codec.name);
    out.append(",\n");
    indent(out, 3);
    out.append("\"format\": ");
    json::write_string(out, name_of(codec.format));
    out.append(",\n");
    indent(out, 3);
    out.append("\"priority\": ");
    json::write_i32(out, codec.priority);
    out.append(",\n");
    indent(out, 3);
    out.append("\"hwdevice\": ");
    json::write_string(out, name_of(codec.hwdevice));
    out.append("\n");
    indent(out, 2);
    // JSON allows no comma after the last entry: with two entries, i = 0 writes one and i = 1 does
    // not.
    out.append(i + 1 < list.size() ? "},\n" : "}\n");
  }
  indent(out, 1);
  out.push_back(']');
}

// Shows mc_name as well, which the JSON forms omit, and prints the enum names without quotes.
std::string debug_list(const std::vector<CodecInfo>& list) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    const CodecInfo& c = list[i];
    if (i > 0) out += ", ";
    out += "CodecInfo { name: " + qem_common::debug_quoted(c.name) + ", mc_name: " +
           (c.mc_name ? "Some(" + qem_common::debug_quoted(*c.mc_name) + ")" : std::string("None")) +
           ", format: " + std::string(name_of(c.format)) +
           ", priority: " + std::to_string(c.priority) +
           ", hwdevice: " + std::string(name_of(c.hwdevice)) + " }";
  }
  return out + "]";
}

// The "_hwcodec" file: one key, `config`, holding the pretty JSON.
struct HwCodecFile {
  std::string config;
  qem_common::config::TomlTable to_toml() const {
    return {{"config", qem_common::config::TomlValue::of(config)}};
  }
};

}  // namespace

std::string_view name_of(DataFormat format) {
  // A negative value turns into a very large index in this cast, so the single upper bound below
  // catches both ends of the range.
  const auto i = static_cast<std::size_t>(format);
  return i < kFormatNames.size() ? kFormatNames[i] : "";
}

std::string_view name_of(AVHWDeviceType device) {
  const auto i = static_cast<std::size_t>(device);
  return i < kDeviceNames.size() ? kDeviceNames[i] : "";
}

// Works on the text alone and leaves the held record untouched. The encoding is checked over the
// whole text before the Reader sees it, and reader errors are turned into InvalidData with a
// description.
qem_common::Result<HwCodecConfig> read_config(std::string_view text) {
  if (!json::is_valid_utf8(text)) {
    return qem_common::make_error(qem_common::ErrorKind::InvalidData, "not UTF-8");
  }
  Reader r(text);
  const int c = r.peek_ws();
  ReadResult<HwCodecConfig> config =
      (c == '{' || c == '[')
          ? read_record(r)
          : ReadResult<HwCodecConfig>(std::unexpected(r.invalid_type_here("struct HwCodecConfig")));
  // A result of -1 means the end of the text, so "{} x" is refused although {} alone is a record.
  // The test runs only after a successful read and so cannot replace an earlier error.
  if (config && r.peek_ws() != -1) config = r.fail(json::ErrorCode::TrailingCharacters);
  if (!config) {
    return qem_common::make_error(qem_common::ErrorKind::InvalidData,
                                  config.error().describe(text));
  }
  return std::move(*config);
}

std::string to_compact_json(const HwCodecConfig& config) {
  json::Output out;
  auto obj = json::ObjectWriter::open(out);
  json::write_u64_field(obj, "signature", config.signature);
  write_list_compact(obj.key("ram_encode"), config.ram_encode);
  write_list_compact(obj.key("ram_decode"), config.ram_decode);
  obj.close();
  return out.str();
}

// The separators between members are fixed text here, while write_list_pretty supplies only the
// lists. set_config stores this form in the file.
std::string to_pretty_json(const HwCodecConfig& config) {
  json::Output out;
  out.append("{\n  \"signature\": ");
  json::write_u64(out, config.signature);
  out.append(",\n  \"ram_encode\": ");
  write_list_pretty(out, config.ram_encode);
  out.append(",\n  \"ram_decode\": ");
  write_list_pretty(out, config.ram_decode);
  out.append("\n}");
  return out.str();
}

std::string debug_text(const HwCodecConfig& config) {
  return "HwCodecConfig { signature: " + std::to_string(config.signature) +
         ", ram_encode: " + debug_list(config.ram_encode) +
         ", ram_decode: " + debug_list(config.ram_decode) + " }";
}

std::vector<CodecInfo> clone_codec_list(const std::vector<CodecInfo>& list) {
  std::vector<CodecInfo> out;
  out.reserve(list.size());
  for (const CodecInfo& c : list) {
    // The values are given by position and must follow the member order of CodecInfo. A member
    // added at the end of that type but not here would be left at its default in every copy.
    out.push_back(CodecInfo{c.name, c.mc_name, c.format, c.priority, c.hwdevice});
  }
  return out;
}

void set_config(std::string_view text) {
  auto config = read_config(text);
  if (!config) {
    // The previous record and file stay: an unreadable report must not wipe a good one.
    ZLOG_WARN(kLogTarget, "Ignoring unreadable hwcodec config: {}", config.error().message);
    return;
  }
  ZLOG_INFO(kLogTarget, "set hwcodec config");
  ZLOG_DEBUG(kLogTarget, "{}", debug_text(*config));
  // The file is written before either lock is taken.
  qem_common::config::store_record_file(kSuffix, HwCodecFile{to_pretty_json(*config)});
  auto& h = held();
  {
    std::lock_guard lock(h.record_mutex);
    // The record is moved from here, so the debug text and the file contents have to be produced
    // before this point.
    h.record = std::move(*config);
  }
  // The flag goes up last: a get_config call that sees it set by this first report finds the
  // record already stored.
  std::lock_guard lock(h.flag_mutex);
  h.set_by_ipc = true;
}

bool is_config_set_by_ipc() {
  auto& h = held();
  std::lock_guard lock(h.flag_mutex);
  return h.set_by_ipc;
}

// Takes the two mutexes one after the other. The copy is completed while the record's mutex is
// held, so the caller gets data that a later set_config cannot change.
std::optional<HwCodecConfig> get_config() {
  if (!is_config_set_by_ipc()) return std::nullopt;
  auto& h = held();
  std::lock_guard lock(h.record_mutex);
  // reset_record may empty the record after the flag was read above, so the flag alone does not
  // prove that one is present.
  if (!h.record) return std::nullopt;
  return HwCodecConfig{h.record->signature, clone_codec_list(h.record->ram_encode),
                       clone_codec_list(h.record->ram_decode)};
}

namespace detail {
// Returns the record and the flag to their starting state; the stored file is not touched.
void reset_record() {
  auto& h = held();
  {
    std::lock_guard lock(h.record_mutex);
    h.record.reset();
  }
  std::lock_guard lock(h.flag_mutex);
  h.set_by_ipc = false;
}
}  // namespace detail

}  // namespace velmo::common::hwcodec
