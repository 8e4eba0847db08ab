/*
 * Writes whole buffers and replaces files in one step. write_file_atomically fills a new temporary
 * file, syncs it and renames it over the target, so readers of that name find the old contents or
 * the new. The temporary must be on the target's filesystem, because rename does not cross
 * filesystems.
 */
#include "macsys/file_write.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "macsys/os_error.hpp"
#include "macsys/unique_fd.hpp"

namespace macsys {

Result<void> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      // Saved because building the Error may change errno, which callers can still read after the
      // return.
      const int err = errno;
      if (err == EINTR) continue;
      Error error = os_error(err);
      errno = err;
      return std::unexpected(std::move(error));
    }
    if (n == 0) {
      errno = EIO;
      return make_error(ErrorKind::WriteZero, "failed to write whole buffer");
    }
    // A write may take only part of the data; the loop goes on with the rest.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<struct stat, AtomicWriteFailure> write_file_atomically(
    const std::filesystem::path& target, const std::filesystem::path& temporary,
    std::string_view contents, mode_t mode) {
  auto failed = [](AtomicWriteStep step, Error error) {
    return std::unexpected(AtomicWriteFailure{step, std::move(error)});
  };
  UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                     mode & 0777));
  // Uses failed, not give_up: with O_EXCL the existing file may belong to someone else and must
  // not be unlinked.
  if (fd.get() < 0) return failed(AtomicWriteStep::Create, os_error(errno));
  auto give_up = [&](AtomicWriteStep step, Error error) {
    fd.reset();
    ::unlink(temporary.c_str());
    return failed(step, std::move(error));
  };
  // open applies the umask, so 0666 under umask 022 would become 0644; fchmod sets the exact mode.
  while (::fchmod(fd.get(), mode) != 0) {
    if (errno != EINTR) return give_up(AtomicWriteStep::SetMode, os_error(errno));
  }
  if (auto written = write_all(fd.get(), contents); !written) {
    return give_up(AtomicWriteStep::Write, written.error());
  }
  // The medium must hold the new contents before the name points at them.
  while (::fsync(fd.get()) != 0) {
    if (errno != EINTR) return give_up(AtomicWriteStep::Write, os_error(errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return give_up(AtomicWriteStep::Write, os_error(errno));
  // Released before the close, so that give_up cannot close the same number again.
  if (::close(fd.release()) != 0) return give_up(AtomicWriteStep::Write, os_error(errno));
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    return give_up(AtomicWriteStep::Replace, os_error(errno));
  }
  return st;
}

}  // namespace macsys
