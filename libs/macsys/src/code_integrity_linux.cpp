/*
 * Judges a connected peer by its group: the effective gid it had at connect must equal the gid of
 * the requirement's image group. Failures come back as PermissionDenied errors whose text names
 * the group.
 */
#include <fmt/format.h>

#include "macsys/code_integrity.hpp"

namespace macsys {

namespace {

class LinuxCodeIntegrity final : public CodeIntegrity {
 public:
  Result<void> check(const ConnectedPeer& peer, const CodeRequirement& requirement) const override {
    // An unresolved group refuses every peer; this test must also come before the dereferences
    // below.
    if (!requirement.image_gid) {
      return make_error(ErrorKind::PermissionDenied,
                        fmt::format("the group '{}' of the product's images does not exist",
                                    requirement.image_group));
    }
    // No gid is exempt: a peer with gid 0 is refused unless the image group itself is 0.
    if (peer.gid != *requirement.image_gid) {
      return make_error(
          ErrorKind::PermissionDenied,
          fmt::format("its effective gid at connect was {}, not the group '{}' ({}) of the "
                      "product's set-group-ID images",
                      peer.gid, requirement.image_group, *requirement.image_gid));
    }
    return {};
  }
};

}  // namespace

const CodeIntegrity& system_code_integrity() {
  static auto* check = new LinuxCodeIntegrity;
  return *check;
}

}  // namespace macsys
