#include "qem_common/stacks.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <string>

#include "macsys/os_error.hpp"
#include "macsys/process_path.hpp"
#include "macsys/unique_fd.hpp"
#include "qem_common/log.hpp"

#ifndef ZANDORIX_STACKS_MODULE
#error "ZANDORIX_STACKS_MODULE names the module's file"
#endif
#ifndef ZANDORIX_STACKS_BUILD_STAMP
#error "ZANDORIX_STACKS_BUILD_STAMP is the text both halves are built with"
#endif

namespace qem_common::stacks {

namespace {

constexpr const char* kLogTarget = "qem_common::stacks";
// What the module exports: the stamp it was built with.
constexpr const char* kStampSymbol = "zandorix_stacks_build_stamp";

Error refused(const std::string& path, const std::string& why) {
  return Error{ErrorKind::PermissionDenied, "the network stacks module " + path + " is refused: " + why};
}

Error unopened(const std::string& path, const std::string& why) {
  return Error{ErrorKind::Other, "the network stacks module " + path + " could not be opened: " + why};
}

// Root's files and the process's own user's: no one else's write could then
// have put code into this process.
Result<void> check_owner(const struct stat& st, const std::string& path, const char* what) {
  if (st.st_uid != 0 && st.st_uid != ::geteuid())
    return std::unexpected(refused(path, std::string(what) + " belongs to uid " + std::to_string(st.st_uid)));
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return std::unexpected(refused(path, std::string(what) + " is writable by others"));
  return {};
}

struct Loaded {
  std::once_flag once;
  std::atomic<void*> handle{nullptr};
  Result<void> outcome;
};

Loaded& state() {
  static auto* loaded = new Loaded;
  return *loaded;
}

}  // namespace

std::string_view module_name() { return ZANDORIX_STACKS_MODULE; }

std::string module_path() {
  auto exe = macsys::process_paths().executable_path(static_cast<std::int32_t>(::getpid()));
  if (!exe) return std::string(module_name());
  const auto slash = exe->rfind('/');
  if (slash == std::string::npos) return std::string(module_name());
  return exe->substr(0, slash + 1) + std::string(module_name());
}

namespace detail {

std::string_view build_stamp() { return ZANDORIX_STACKS_BUILD_STAMP; }

Result<void*> open_checked(const std::string& path) {
  const auto slash = path.rfind('/');
  if (path.empty() || path.front() != '/' || slash == std::string::npos || slash + 1 == path.size())
    return std::unexpected(refused(path, "the path is not an absolute file path"));
  const std::string folder = slash == 0 ? std::string("/") : path.substr(0, slash);
  const std::string name = path.substr(slash + 1);

  // The folder first, then the file through it: what was checked is what is read.
  macsys::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return std::unexpected(unopened(path, macsys::os_error_text(errno)));
  struct stat st {};
  if (::fstat(dir.get(), &st) != 0) return std::unexpected(unopened(path, macsys::os_error_text(errno)));
  if (auto ok = check_owner(st, path, "its folder"); !ok) return std::unexpected(ok.error());

  macsys::UniqueFd file(::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (file.get() < 0) {
    const int err = errno;
    if (err == ELOOP) return std::unexpected(refused(path, "it is a symbolic link"));
    return std::unexpected(unopened(path, macsys::os_error_text(err)));
  }
  if (::fstat(file.get(), &st) != 0) return std::unexpected(unopened(path, macsys::os_error_text(errno)));
  if (!S_ISREG(st.st_mode)) return std::unexpected(refused(path, "it is not a regular file"));
  if (auto ok = check_owner(st, path, "the file"); !ok) return std::unexpected(ok.error());

  // Opened through the checked descriptor, so a rename after the checks changes
  // nothing; the loader knows the file by its identity, so a module some program
  // already linked is the one it gets.
  const std::string by_descriptor = "/proc/self/fd/" + std::to_string(file.get());
  void* handle = ::dlopen(by_descriptor.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    return std::unexpected(unopened(path, why != nullptr ? why : "unknown error"));
  }
  const auto* stamp = static_cast<const char*>(::dlsym(handle, kStampSymbol));
  if (stamp == nullptr || build_stamp() != stamp) {
    // Closed again: the loader knows it by the descriptor's name, which a later
    // open of another file through the same descriptor number would match.
    ::dlclose(handle);
    return std::unexpected(refused(path, "it was built apart from this program"));
  }
  return handle;
}

}  // namespace detail

Result<void> load() {
  Loaded& s = state();
  std::call_once(s.once, [&s] {
    const std::string path = module_path();
    auto handle = detail::open_checked(path);
    if (!handle) {
      ZLOG_ERROR(kLogTarget, "{}", handle.error().message);
      s.outcome = std::unexpected(handle.error());
      return;
    }
    s.handle.store(*handle, std::memory_order_release);
  });
  return s.outcome;
}

bool loaded() { return state().handle.load(std::memory_order_acquire) != nullptr; }

Result<const void*> find_table(const char* symbol) {
  if (auto ok = load(); !ok) return std::unexpected(ok.error());
  const void* table = ::dlsym(state().handle.load(std::memory_order_acquire), symbol);
  if (table == nullptr)
    return std::unexpected(Error{ErrorKind::Other, std::string("the network stacks module has no table ") + symbol});
  return table;
}

}  // namespace qem_common::stacks
