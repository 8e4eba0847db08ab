/*
 * Converts file system requests to and from JSON as a tagged choice of 18 variants. Each struct
 * variant has a constexpr table of its members, and kVariants lines these tables up by variant
 * number. Parsing from text, reading from a value tree and writing all go through the single kEnum
 * description built on that array. When the variant number is already known, two further functions
 * skip the tag and index kVariants directly after a range check. The file list of a write job has
 * its own codec, because its elements are pairs and not records.
 */
#include "libzandorix/ipc/records/fs.hpp"

#include <algorithm>

#include "libzandorix/ipc/records/record_codec.hpp"

namespace libzandorix::ipc {

namespace json = qem_common::json;

namespace {

using records::field;
using records::Field;
using records::RecordTable;

// Converted from a tree, a file list reserves at most this many pairs ahead
// (1 MiB of elements); beyond that it grows as pairs are added.
constexpr std::size_t kMaxReservePairs = 32768;
// Given for both text arguments of parse_tuple and read_tuple, so that the text and tree routes
// describe a bad pair in the same words.
constexpr std::string_view kPairExpecting = "a tuple of size 2";

// The files of a write job: an array of [name, size] pairs.
struct FileListCodec {
  using List = std::vector<FS::FileEntry>;
  // Builds the list by nesting two callbacks: the outer one runs for an element of the sequence,
  // the inner one for a position within the pair. The element count is not known ahead when
  // reading text, so nothing is reserved here, unlike in read.
  static json::ReadResult<List> parse(json::Reader& r) {
    List out;
    auto s = json::parse_seq(r, "a sequence", [&](json::Reader& rr) -> json::ReadStatus {
      // A fresh entry for each pair, so that no name or size carries over from the element before.
      FS::FileEntry entry;
      auto t = json::parse_tuple(rr, 2, kPairExpecting, kPairExpecting,
                                 [&](std::size_t i, json::Reader& er) -> json::ReadStatus {
                                   // Position 0 is the name and the other position the size, the
                                   // same order that write emits.
                                   if (i == 0) {
                                     auto name = json::parse_string(er);
                                     if (!name) return std::unexpected(std::move(name.error()));
                                     entry.first = std::move(*name);
                                   } else {
                                     auto size = json::parse_u64(er);
                                     if (!size) return std::unexpected(std::move(size.error()));
                                     entry.second = *size;
                                   }
                                   return {};
                                 });
      // A failed pair ends the whole list. The entry is appended only after this check, so a
      // half-filled pair never reaches the list.
      if (!t) return t;
      out.push_back(std::move(entry));
      return {};
    });
    // On failure the pairs gathered so far are dropped with the local list; the caller gets the
    // error alone.
    if (!s) return std::unexpected(std::move(s.error()));
    return out;
  }
  // Same nesting as parse, but over a tree that is consumed on the way: names are moved out of
  // their nodes instead of being copied from them.
  static json::ReadResult<List> read(json::Value&& v) {
    List out;
    // The array test comes first because the size is only asked of an array; another kind of value
    // is left for read_seq to judge. An array of 100 items reserves 100 pairs, one of 100000
    // reserves 32768 and grows from there, so a huge count cannot claim all its memory before its
    // items have been checked.
    if (v.is_array()) out.reserve(std::min(v.as_array().size(), kMaxReservePairs));
    auto s =
        json::read_seq(std::move(v), "a sequence", [&](json::Value&& item) -> json::ReadStatus {
          FS::FileEntry entry;
          auto t = json::read_tuple(std::move(item), 2, kPairExpecting, kPairExpecting,
                                    [&](std::size_t i, json::Value&& e) -> json::ReadStatus {
                                      if (i == 0) {
                                        auto name = json::content_to_string(std::move(e));
                                        if (!name) return std::unexpected(std::move(name.error()));
                                        entry.first = std::move(*name);
                                      } else {
                                        // The size is read in place and not moved, since a number
                                        // has no storage worth taking over.
                                        auto size = json::content_to_u64(e);
                                        if (!size) return std::unexpected(std::move(size.error()));
                                        entry.second = *size;
                                      }
                                      return {};
                                    });
          if (!t) return t;
          out.push_back(std::move(entry));
          return {};
        });
    if (!s) return std::unexpected(std::move(s.error()));
    return out;
  }
  // Writes the brackets and the comma of a pair by hand, while the sequence writer looks after the
  // outer array. An entry with the name a.txt and the size 5 becomes ["a.txt",5], and an empty
  // list leaves just the opened and closed sequence.
  static void write(json::Output& out, const List& files) {
    auto seq = json::SequenceWriter::open(out);
    for (const auto& [name, size] : files) {
      // Asked for once per pair, before any of its characters are written, so that the sequence
      // writer can place the separator between elements.
      json::Output& o = seq.element();
      o.push_back('[');
      json::write_string(o, name);
      o.push_back(',');
      json::write_u64(o, size);
      o.push_back(']');
    }
    seq.close();
  }
};

// In this and the tables below, the string is the JSON name and the member pointer the place it is
// stored. Renaming a C++ member leaves the format alone, but changing a string breaks exchange
// with peers that use the old name.
constexpr RecordTable kReadEmptyDirs{
    "struct variant FS::ReadEmptyDirs",
    std::to_array<Field<FS::ReadEmptyDirs>>({
        field<&FS::ReadEmptyDirs::dir>("dir"),
        field<&FS::ReadEmptyDirs::include_hidden>("include_hidden"),
    })};
constexpr RecordTable kReadDir{"struct variant FS::ReadDir",
                               std::to_array<Field<FS::ReadDir>>({
                                   field<&FS::ReadDir::dir>("dir"),
                                   field<&FS::ReadDir::include_hidden>("include_hidden"),
                               })};
constexpr RecordTable kRemoveDir{"struct variant FS::RemoveDir",
                                 std::to_array<Field<FS::RemoveDir>>({
                                     field<&FS::RemoveDir::path>("path"),
                                     field<&FS::RemoveDir::id>("id"),
                                     field<&FS::RemoveDir::recursive>("recursive"),
                                 })};
constexpr RecordTable kRemoveFile{"struct variant FS::RemoveFile",
                                  std::to_array<Field<FS::RemoveFile>>({
                                      field<&FS::RemoveFile::path>("path"),
                                      field<&FS::RemoveFile::id>("id"),
                                      field<&FS::RemoveFile::file_num>("file_num"),
                                  })};
constexpr RecordTable kCreateDir{"struct variant FS::CreateDir",
                                 std::to_array<Field<FS::CreateDir>>({
                                     field<&FS::CreateDir::path>("path"),
                                     field<&FS::CreateDir::id>("id"),
                                 })};
// The files member names its codec explicitly because a vector of pairs is not a plain value; the
// other members rely on the default.
constexpr RecordTable kNewWrite{
    "struct variant FS::NewWrite",
    std::to_array<Field<FS::NewWrite>>({
        field<&FS::NewWrite::path>("path"),
        field<&FS::NewWrite::id>("id"),
        field<&FS::NewWrite::file_num>("file_num"),
        field<&FS::NewWrite::files, FileListCodec>("files"),
        field<&FS::NewWrite::overwrite_detection>("overwrite_detection"),
        field<&FS::NewWrite::total_size>("total_size"),
        field<&FS::NewWrite::conn_id>("conn_id"),
    })};
constexpr RecordTable kCancelWrite{"struct variant FS::CancelWrite",
                                   std::to_array<Field<FS::CancelWrite>>({
                                       field<&FS::CancelWrite::id>("id"),
                                   })};
// The data member goes through the byte buffer codec, as a block holds raw bytes and not text.
constexpr RecordTable kWriteBlock{
    "struct variant FS::WriteBlock",
    std::to_array<Field<FS::WriteBlock>>({
        field<&FS::WriteBlock::id>("id"),
        field<&FS::WriteBlock::file_num>("file_num"),
        field<&FS::WriteBlock::data, records::FastByteBufCodec>("data"),
        field<&FS::WriteBlock::compressed>("compressed"),
    })};
constexpr RecordTable kWriteDone{"struct variant FS::WriteDone",
                                 std::to_array<Field<FS::WriteDone>>({
                                     field<&FS::WriteDone::id>("id"),
                                     field<&FS::WriteDone::file_num>("file_num"),
                                 })};
constexpr RecordTable kWriteError{"struct variant FS::WriteError",
                                  std::to_array<Field<FS::WriteError>>({
                                      field<&FS::WriteError::id>("id"),
                                      field<&FS::WriteError::file_num>("file_num"),
                                      field<&FS::WriteError::err>("err"),
                                  })};
constexpr RecordTable kWriteOffset{"struct variant FS::WriteOffset",
                                   std::to_array<Field<FS::WriteOffset>>({
                                       field<&FS::WriteOffset::id>("id"),
                                       field<&FS::WriteOffset::file_num>("file_num"),
                                       field<&FS::WriteOffset::offset_blk>("offset_blk"),
                                   })};
constexpr RecordTable kCheckDigest{"struct variant FS::CheckDigest",
                                   std::to_array<Field<FS::CheckDigest>>({
                                       field<&FS::CheckDigest::id>("id"),
                                       field<&FS::CheckDigest::file_num>("file_num"),
                                       field<&FS::CheckDigest::file_size>("file_size"),
                                       field<&FS::CheckDigest::last_modified>("last_modified"),
                                       field<&FS::CheckDigest::is_upload>("is_upload"),
                                       field<&FS::CheckDigest::is_resume>("is_resume"),
                                   })};
constexpr RecordTable kRename{"struct variant FS::Rename",
                              std::to_array<Field<FS::Rename>>({
                                  field<&FS::Rename::id>("id"),
                                  field<&FS::Rename::path>("path"),
                                  field<&FS::Rename::new_name>("new_name"),
                              })};
constexpr RecordTable kReadFile{
    "struct variant FS::ReadFile",
    std::to_array<Field<FS::ReadFile>>({
        field<&FS::ReadFile::path>("path"),
        field<&FS::ReadFile::id>("id"),
        field<&FS::ReadFile::file_num>("file_num"),
        field<&FS::ReadFile::include_hidden>("include_hidden"),
        field<&FS::ReadFile::conn_id>("conn_id"),
        field<&FS::ReadFile::overwrite_detection>("overwrite_detection"),
    })};
constexpr RecordTable kCancelRead{"struct variant FS::CancelRead",
                                  std::to_array<Field<FS::CancelRead>>({
                                      field<&FS::CancelRead::id>("id"),
                                      field<&FS::CancelRead::conn_id>("conn_id"),
                                  })};
// Both skip and offset_blk are listed as members of their own; this table puts no rule on how they
// combine.
constexpr RecordTable kSendConfirmForRead{
    "struct variant FS::SendConfirmForRead",
    std::to_array<Field<FS::SendConfirmForRead>>({
        field<&FS::SendConfirmForRead::id>("id"),
        field<&FS::SendConfirmForRead::file_num>("file_num"),
        field<&FS::SendConfirmForRead::skip>("skip"),
        field<&FS::SendConfirmForRead::offset_blk>("offset_blk"),
        field<&FS::SendConfirmForRead::conn_id>("conn_id"),
    })};
constexpr RecordTable kReadAllFiles{"struct variant FS::ReadAllFiles",
                                    std::to_array<Field<FS::ReadAllFiles>>({
                                        field<&FS::ReadAllFiles::path>("path"),
                                        field<&FS::ReadAllFiles::id>("id"),
                                        field<&FS::ReadAllFiles::include_hidden>("include_hidden"),
                                        field<&FS::ReadAllFiles::conn_id>("conn_id"),
                                    })};

using records::struct_variant;

// The number in each entry must equal its position, because the functions below index this array
// with the variant number. Entry 12 is the one variant that carries a bare byte payload instead of
// a record, so it has no table above. New variants belong at the end, since inserting one would
// shift the numbers of those after it.
constexpr json::Variant<FS> kVariants[] = {
    struct_variant<FS, 0, kReadEmptyDirs>(),
    struct_variant<FS, 1, kReadDir>(),
    struct_variant<FS, 2, kRemoveDir>(),
    struct_variant<FS, 3, kRemoveFile>(),
    struct_variant<FS, 4, kCreateDir>(),
    struct_variant<FS, 5, kNewWrite>(),
    struct_variant<FS, 6, kCancelWrite>(),
    struct_variant<FS, 7, kWriteBlock>(),
    struct_variant<FS, 8, kWriteDone>(),
    struct_variant<FS, 9, kWriteError>(),
    struct_variant<FS, 10, kWriteOffset>(),
    struct_variant<FS, 11, kCheckDigest>(),
    records::newtype_variant<FS, 12, records::FastBytesCodec>(),
    struct_variant<FS, 13, kRename>(),
    struct_variant<FS, 14, kReadFile>(),
    struct_variant<FS, 15, kCancelRead>(),
    struct_variant<FS, 16, kSendConfirmForRead>(),
    struct_variant<FS, 17, kReadAllFiles>(),
};
// Stops the build when a variant is added to the names but not here, or the other way round. Only
// the counts are compared, so the order still has to be kept by hand.
static_assert(std::size(kVariants) == FS::kNames.size());

// One description serves parse, read and write, so the three cannot drift apart in their variants.
// The alt_index pointer supplies the link from a held value to its variant.
constexpr json::TaggedEnum<FS> kEnum{"FS", "adjacently tagged enum FS", kVariants,
                                     &records::alt_index<FS>};

}  // namespace

json::ReadResult<FS> parse_fs_content(json::Reader& r) { return json::parse_tagged(kEnum, r); }

json::ReadResult<FS> read_fs_content(json::Value&& v) {
  return json::read_tagged(kEnum, std::move(v));
}

namespace {
// The upper bound in the text is a literal and has to follow the size of kVariants.
json::ReadError bad_variant(std::size_t variant) {
  return json::invalid_value(json::Unexpected::unsigned_int(variant), "variant index 0 <= i < 18");
}
}  // namespace

// Parses the content of a variant whose number the caller already has, so no tag is expected in
// the input. Number 17 picks the last entry, ReadAllFiles; 18 is refused.
json::ReadResult<FS> parse_fs_fields(std::size_t variant, json::Reader& r) {
  // The index is unsigned, so this one comparison covers the whole invalid range and must come
  // before the array access.
  if (variant >= std::size(kVariants)) return r.fail(bad_variant(variant));
  return kVariants[variant].parse(r);
}

// Tree counterpart of parse_fs_fields. There is no reader here, so the range error is returned
// directly instead of through fail.
json::ReadResult<FS> read_fs_fields_content(std::size_t variant, json::Value&& v) {
  if (variant >= std::size(kVariants)) return std::unexpected(bad_variant(variant));
  return kVariants[variant].read(std::move(v));
}

void write_fs(json::Output& out, const FS& v) { json::write_tagged(kEnum, v, out); }

// Nests the whole tagged value under "c" of the enclosing message; key must come first, as it
// supplies the output that write_fs fills.
void write_fs_content(json::ObjectWriter& message, const FS& v) { write_fs(message.key("c"), v); }

}  // namespace libzandorix::ipc
