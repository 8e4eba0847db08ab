/*
 * Decides whether a bundle's code signature is acceptable. verify_bundle_signature asks the
 * checker installed in a process-wide slot or, when the slot is empty, the system's own.
 * CodesignChecker runs the codesign tool with a requirement that ties the leaf certificate to one
 * team.
 */
#include "libzandorix/platform/macos/code_signature.hpp"

#include <fmt/format.h>

#include <atomic>
#include <chrono>

#include "macsys/process_runner.hpp"

namespace libzandorix::platform::macos {

namespace {

// A deep verification hashes every file of the bundle; a few hundred MiB take
// seconds.
constexpr std::chrono::milliseconds kCodesignTimeout{10 * 60'000};

// The slot is allocated once and never freed, so it stays usable while other statics are destroyed
// at exit.
std::atomic<const BundleSignatureChecker*>& installed() {
  static auto* p = new std::atomic<const BundleSignatureChecker*>(nullptr);
  return *p;
}

}  // namespace

CodesignChecker::CodesignChecker(std::string team_id) : team_id_(std::move(team_id)) {}

std::string CodesignChecker::requirement() const {
  return fmt::format("anchor apple generic and certificate leaf[subject.OU] = \"{}\"", team_id_);
}

qem_common::Result<void> CodesignChecker::verify(const std::string& bundle_path) const {
  auto out = macsys::run_program(
      kCodesignPath, {"--verify", "--deep", "--strict", "-R=" + requirement(), bundle_path},
      kCodesignTimeout);
  if (!out) {
    return qem_common::make_error(
        fmt::format("[root-update] cannot check the code signature of {}: {}", bundle_path,
                    out.error()));
  }
  // A tool that ran and said no gives InvalidData with its error text, unlike a tool that could
  // not be run.
  if (out->status != 0) {
    std::string why = out->err;
    while (!why.empty() && (why.back() == '\n' || why.back() == '\r')) why.pop_back();
    return qem_common::make_error(
        qem_common::ErrorKind::InvalidData,
        fmt::format("[root-update] code signature of {} is not valid (exit status: {}): {}",
                    bundle_path, out->status, why));
  }
  return {};
}

const BundleSignatureChecker& bundle_signature_checker() {
  const auto* p = installed().load();
  return p != nullptr ? *p : system_bundle_signature_checker();
}

// Returns the previous checker so the caller can put it back; null selects the system's checker
// again. Only the pointer is kept, so the checker must outlive its stay in the slot.
const BundleSignatureChecker* set_bundle_signature_checker(const BundleSignatureChecker* checker) {
  return installed().exchange(checker);
}

qem_common::Result<void> verify_bundle_signature(const std::string& bundle_path) {
  return bundle_signature_checker().verify(bundle_path);
}

}  // namespace libzandorix::platform::macos
