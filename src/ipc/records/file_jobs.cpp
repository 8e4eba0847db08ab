/*
 * Converts job result records to and from JSON by two routes: straight from a text reader, or from
 * a value tree that is already built. Each record has a constexpr table that binds JSON names to
 * struct members, and the functions stamped out by the macro near the end hand that table to the
 * shared record code. Two of the tables also hold a result member, an either-or value with its own
 * hand-written parse, read and write functions. Both routes take the same two choice names, and
 * the writer emits the one-member object that they accept.
 */
#include "libzandorix/ipc/records/file_jobs.hpp"

#include "libzandorix/ipc/records/record_codec.hpp"

namespace libzandorix::ipc {

namespace json = qem_common::json;

namespace {

using records::field;

// The position of a name is its choice number: 0 leads to bytes and 1 to text in both
// parse_file_result and read_file_result, so the order here must not change on its own.
constexpr std::string_view kResultKeys[] = {"Ok", "Err"};
constexpr std::string_view kResultExpecting = "enum Result";

// Gives 0 for "Ok", 1 for "Err" and nothing for an unknown name. The loop bound is the length of
// kResultKeys and has to change with it.
std::optional<std::size_t> result_key(std::string_view key) {
  for (std::size_t i = 0; i < 2; ++i)
    if (json::same_name(kResultKeys[i], key)) return i;
  return std::nullopt;
}

// Passed as the second template argument of field, so that a result member goes through the
// FileResult functions instead of the default codec.
struct FileResultCodec {
  static json::ReadResult<FileResult> parse(json::Reader& r) { return parse_file_result(r); }
  static json::ReadResult<FileResult> read(json::Value&& v) {
    return read_file_result(std::move(v));
  }
  static void write(json::Output& out, const FileResult& v) { write_file_result(out, v); }
};

constexpr records::RecordTable kReadJobInitResult{
    "struct variant Data::ReadJobInitResult",
    std::to_array<records::Field<ReadJobInitResult>>({
        field<&ReadJobInitResult::id>("id"),
        field<&ReadJobInitResult::file_num>("file_num"),
        field<&ReadJobInitResult::include_hidden>("include_hidden"),
        field<&ReadJobInitResult::conn_id>("conn_id"),
        field<&ReadJobInitResult::result, FileResultCodec>("result"),
    })};

// `data` is no field of the JSON: a member of that name is passed over like any
// other unknown member, and the block stays empty.
constexpr records::RecordTable kFileBlockFromCM{
    "struct variant Data::FileBlockFromCM", std::to_array<records::Field<FileBlockFromCM>>({
                                                field<&FileBlockFromCM::id>("id"),
                                                field<&FileBlockFromCM::file_num>("file_num"),
                                                field<&FileBlockFromCM::compressed>("compressed"),
                                                field<&FileBlockFromCM::conn_id>("conn_id"),
                                            })};

constexpr records::RecordTable kFileReadDone{"struct variant Data::FileReadDone",
                                             std::to_array<records::Field<FileReadDone>>({
                                                 field<&FileReadDone::id>("id"),
                                                 field<&FileReadDone::file_num>("file_num"),
                                                 field<&FileReadDone::conn_id>("conn_id"),
                                             })};

constexpr records::RecordTable kFileReadError{"struct variant Data::FileReadError",
                                              std::to_array<records::Field<FileReadError>>({
                                                  field<&FileReadError::id>("id"),
                                                  field<&FileReadError::file_num>("file_num"),
                                                  field<&FileReadError::err>("err"),
                                                  field<&FileReadError::conn_id>("conn_id"),
                                              })};

constexpr records::RecordTable kFileDigestFromCM{
    "struct variant Data::FileDigestFromCM",
    std::to_array<records::Field<FileDigestFromCM>>({
        field<&FileDigestFromCM::id>("id"),
        field<&FileDigestFromCM::file_num>("file_num"),
        field<&FileDigestFromCM::last_modified>("last_modified"),
        field<&FileDigestFromCM::file_size>("file_size"),
        field<&FileDigestFromCM::is_resume>("is_resume"),
        field<&FileDigestFromCM::conn_id>("conn_id"),
    })};

constexpr records::RecordTable kAllFilesResult{
    "struct variant Data::AllFilesResult",
    std::to_array<records::Field<AllFilesResult>>({
        field<&AllFilesResult::id>("id"),
        field<&AllFilesResult::conn_id>("conn_id"),
        field<&AllFilesResult::path>("path"),
        field<&AllFilesResult::result, FileResultCodec>("result"),
    })};

// Shared by both routes, so an empty object and an object with a second member are reported in the
// same words.
json::ReadError single_key_error() {
  return json::invalid_value(json::Unexpected::map(), "map with a single key");
}

}  // namespace

// Looks at the first character to pick a path: a string can only be an error, an object must hold
// exactly one known key, and the rest is a type error. For {"Err":"denied"} the key gives index 1,
// the text is parsed, and the closing brace is checked before the result is returned.
json::ReadResult<FileResult> parse_file_result(json::Reader& r) {
  int c = r.peek_ws();
  if (c == '"') {
    // A bare choice name carries no value; both choices need one.
    auto s = r.parse_str();
    if (!s) return std::unexpected(std::move(s.error()));
    if (result_key(*s))
      return r.fail(json::invalid_type(json::Unexpected::unit_variant(), "newtype variant"));
    return r.fail(json::unknown_variant(*s, kResultKeys));
  }
  if (c != '{') {
    // End of input is told apart from a wrong type, so truncated text is reported as truncated.
    if (c == -1) return r.fail(json::ErrorCode::EofWhileParsingValue);
    return std::unexpected(r.invalid_type_here(kResultExpecting));
  }
  // Entering the object can fail, so its status is checked before the reader moves past the brace;
  // end_object below is the matching close.
  if (auto s = r.enter(); !s) return std::unexpected(std::move(s.error()));
  r.advance();
  bool first = true;
  auto key = r.next_key(first);
  if (!key) return std::unexpected(std::move(key.error()));
  if (!*key) return r.fail(single_key_error());
  // The key becomes an index before the reader moves on, so nothing after this step depends on the
  // key text.
  auto which = result_key(**key);
  if (!which) return r.fail(json::unknown_variant(**key, kResultKeys));
  if (auto s = r.parse_colon(); !s) return std::unexpected(std::move(s.error()));
  // Filled in by one of the branches but not returned from there, because the object must still be
  // shown to end after its single member.
  FileResult result;
  if (*which == 0) {
    auto bytes = records::parse_bytes_fast(r);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    result = FileResultOk{std::move(*bytes)};
  } else {
    auto text = json::parse_string(r);
    if (!text) return std::unexpected(std::move(text.error()));
    result = FileResultErr{std::move(*text)};
  }
  c = r.peek_ws();
  if (c == -1) return r.fail(json::ErrorCode::EofWhileParsingObject);
  // A comma lands here too: {"Ok":[],"Err":"x"} fails after the first value, without the second
  // member being parsed.
  if (c != '}') return r.fail(single_key_error());
  r.end_object();
  return result;
}

// Tree counterpart of parse_file_result. It takes the value by rvalue so that the payload can be
// moved out of the tree.
json::ReadResult<FileResult> read_file_result(json::Value&& v) {
  if (v.is_string()) {
    if (result_key(v.as_string()))
      return std::unexpected(
          json::invalid_type(json::Unexpected::unit_variant(), "newtype variant"));
    return std::unexpected(json::unknown_variant(v.as_string(), kResultKeys));
  }
  if (!v.is_object()) return std::unexpected(json::invalid_type(v.unexpected(), kResultExpecting));
  auto& members = v.as_object();
  // The member count is checked before the name, as the whole object is already known. An object
  // with an unknown key and a second member therefore fails here on its count, while the text
  // route meets the unknown key first.
  if (members.size() != 1) return std::unexpected(single_key_error());
  auto which = result_key(members[0].key);
  if (!which) return std::unexpected(json::unknown_variant(members[0].key, kResultKeys));
  if (*which == 0) {
    auto bytes = json::content_to_bytes(std::move(members[0].value));
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    return FileResult(FileResultOk{std::move(*bytes)});
  }
  auto text = json::content_to_string(std::move(members[0].value));
  if (!text) return std::unexpected(std::move(text.error()));
  return FileResult(FileResultErr{std::move(*text)});
}

void write_file_result(json::Output& out, const FileResult& v) {
  if (const auto* ok = std::get_if<FileResultOk>(&v)) {
    out.append("{\"Ok\":");
    json::write_byte_array(out, ok->bytes);
  } else {
    out.append("{\"Err\":");
    // std::get throws if the variant holds something other than FileResultErr, so a further
    // alternative would need its own branch here.
    json::write_string(out, std::get<FileResultErr>(v).text);
  }
  out.push_back('}');
}

// Defines four functions for one record: parse from text, read from a tree, write the bare record,
// and write it as the "c" member of an enclosing message. The stem is pasted into the function
// names, so it must match the declarations that callers use.
#define LIBZANDORIX_IPC_RECORD_IO_IMPL(Type, stem, table)                                       \
  json::ReadResult<Type> parse_##stem##_content(json::Reader& r) {                              \
    return records::parse_record(table, r);                                                     \
  }                                                                                             \
  json::ReadResult<Type> read_##stem##_content(json::Value&& v) {                               \
    return records::read_record(table, std::move(v));                                           \
  }                                                                                             \
  void write_##stem(json::Output& out, const Type& v) { records::write_record(table, v, out); } \
  void write_##stem##_content(json::ObjectWriter& message, const Type& v) {                     \
    write_##stem(message.key("c"), v);                                                          \
  }

// Each line ties a type to its own table; a new record needs a table above and a line here.
LIBZANDORIX_IPC_RECORD_IO_IMPL(ReadJobInitResult, read_job_init_result, kReadJobInitResult)
LIBZANDORIX_IPC_RECORD_IO_IMPL(FileBlockFromCM, file_block_from_cm, kFileBlockFromCM)
LIBZANDORIX_IPC_RECORD_IO_IMPL(FileReadDone, file_read_done, kFileReadDone)
LIBZANDORIX_IPC_RECORD_IO_IMPL(FileReadError, file_read_error, kFileReadError)
LIBZANDORIX_IPC_RECORD_IO_IMPL(FileDigestFromCM, file_digest_from_cm, kFileDigestFromCM)
LIBZANDORIX_IPC_RECORD_IO_IMPL(AllFilesResult, all_files_result, kAllFilesResult)

#undef LIBZANDORIX_IPC_RECORD_IO_IMPL

}  // namespace libzandorix::ipc
