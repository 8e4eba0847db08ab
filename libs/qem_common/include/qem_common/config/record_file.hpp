#pragma once

// The one load rule and the one atomic store rule of every configuration record
// file (<config dir>/<APP_NAME><suffix>.toml).
//
// A record type R takes part by providing
//   static std::optional<R> from_toml(const TomlTable&);  // nothing: a misfit that
//                                                         // rejects the whole file
//   TomlTable to_toml() const;                            // fields in file order

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "qem_common/config/toml_form.hpp"

namespace qem_common::config {

// The largest record file that is read, and so the largest that is written: the
// biggest valid record, Config2 with a full trusted-device list (1 MiB of JSON,
// about 1.4 MiB sealed), with ample room left for options.
inline constexpr std::size_t kMaxRecordFileBytes = 4 * 1024 * 1024;

// What identifies one version of a file: a store renames a new file into place,
// so a file that nobody replaced since keeps its stamp.
struct FileStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t mtime_sec = 0;
  std::int64_t mtime_nsec = 0;
  bool operator==(const FileStamp&) const = default;
};

struct ConfigFileError {
  enum class Kind {
    BadTomlData,
    DirectoryCreationFailed,
    GeneralLoadError,
    BadConfigDirectory,
    SerializeTomlError,
    WriteConfigurationFileError,
    ReadConfigurationFileError,
    OpenConfigurationFileError,
    SetPermissionsFileError,
  };

  Kind kind;
  std::string message;  // BadConfigDirectory only: "<path> is a root or prefix"

  // The fixed text that stands for the error in messages (the system error behind
  // it is never shown).
  std::string text() const;
  bool operator==(const ConfigFileError&) const = default;
};

namespace detail {

// The text of the file at `path`: nothing when it does not exist; an error when it
// cannot be opened or read or is not UTF-8. One leading U+FEFF is dropped.
std::expected<std::optional<std::string>, ConfigFileError> read_record_text(
    const std::filesystem::path& path);

// The parsed document of `path`: nothing when the file is missing (silently) or
// unusable (logged "Failed to load config '<path>': <error>"; the file is marked so
// that the next store keeps a copy of it, see `store_document`).
std::optional<TomlTable> load_document(const std::filesystem::path& path);

// Logs a misfit that rejects a whole file and marks the file like `load_document`.
void reject_document(const std::filesystem::path& path);

// Writes `document` in the pretty form to `target` atomically: a new temporary file
// beside it (mode 0600), fsync, rename; gives the stamp of the new file. A text
// larger than kMaxRecordFileBytes is not written (SerializeTomlError). Before the
// first store of a path in this process, stale temporary files of it are removed.
// A target that an earlier load found unusable is first kept as "<target>.bad"
// (copied, or moved there when it cannot be copied); a link, folder or other
// non-regular file at the target is moved there. When it cannot be kept the
// target is left as it is and the error returned. Logs only that step's outcome.
std::expected<FileStamp, ConfigFileError> store_document(const std::filesystem::path& target,
                                                         const TomlTable& document);

// Writes `text` to `target` by the same temporary-file, fsync and rename steps.
std::expected<FileStamp, ConfigFileError> write_file_atomically(
    const std::filesystem::path& target, std::string_view text);

// The stamp of the regular file at `path` (a link is not followed), or nothing.
std::optional<FileStamp> stamp_of_path(const std::filesystem::path& path);

// Logs "Failed to store <suffix> config: <error>" when `result` is a failure.
std::expected<void, ConfigFileError> report_store(std::string_view suffix,
                                                  std::expected<void, ConfigFileError> result);

}  // namespace detail

std::filesystem::path record_file_path(std::string_view suffix);

// The record stored under `suffix`, or R's defaults when the file is missing,
// unusable or does not fit R. Never fails towards the caller.
template <class R>
R load_record_file(std::string_view suffix) {
  const std::filesystem::path path = record_file_path(suffix);
  std::optional<TomlTable> document = detail::load_document(path);
  if (!document) return R{};
  if (std::optional<R> record = R::from_toml(*document)) return std::move(*record);
  detail::reject_document(path);
  return R{};
}

// Stores `record` under `suffix`. A failure is logged here and returned, so that a
// caller can tell the change was not persisted; the previous file stays untouched.
template <class R>
std::expected<FileStamp, ConfigFileError> store_record_file_stamped(std::string_view suffix,
                                                                    const R& record) {
  auto stamp = detail::store_document(record_file_path(suffix), record.to_toml());
  if (!stamp) {
    (void)detail::report_store(suffix, std::unexpected(stamp.error()));
  }
  return stamp;
}

template <class R>
std::expected<void, ConfigFileError> store_record_file(std::string_view suffix, const R& record) {
  auto stamp = store_record_file_stamped(suffix, record);
  if (!stamp) return std::unexpected(stamp.error());
  return {};
}

}  // namespace qem_common::config
