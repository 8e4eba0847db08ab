// The one-time password and the window-hiding rule.

#include "qem_common/config/password_security_temporary.hpp"

#include <memory>
#include <mutex>
#include <shared_mutex>

#include "qem_common/config/config.hpp"
#include "qem_common/config/permanent_password.hpp"
#include "qem_common/password_security/password_security.hpp"

namespace qem_common::password_security {
namespace {

// `made`, not an empty `text`, tells whether a password exists, and both change together under the
// exclusive lock.
struct TemporaryPassword {
  std::shared_mutex mutex;
  bool made = false;
  std::string text;
};

TemporaryPassword& TEMPORARY_PASSWORD() {
  static auto* p = new TemporaryPassword;
  return *p;
}

}  // namespace

// Only the exact option values "8" and "10" change the length; a missing option, "12" or anything
// else gives 6 characters.
std::string generate_temporary_password() {
  using config::Config2;
  const std::string length_option = Config2::get_option("temporary-password-length");
  const std::size_t length = length_option == "10" ? 10 : length_option == "8" ? 8 : 6;
  const bool numeric = Config2::get_option("allow-numeric-one-time-password") == "Y";
  return config::random_string(length, numeric ? config::kDigitAlphabet : config::kSaltAlphabet);
}

void regenerate_temporary_password() {
  // Generated before the lock is taken, so readers are not held up by the option lookups.
  std::string fresh = generate_temporary_password();
  auto& p = TEMPORARY_PASSWORD();
  std::unique_lock lock(p.mutex);
  wipe(p.text);
  p.text = std::move(fresh);
  p.made = true;
}

// Makes the password on first use; later calls return that same text until it is regenerated.
std::string get_temporary_password() {
  auto& p = TEMPORARY_PASSWORD();
  {
    std::shared_lock lock(p.mutex);
    if (p.made) return p.text;
  }
  std::string fresh = generate_temporary_password();
  std::unique_lock lock(p.mutex);
  // Another thread may have made one between the two locks. The first stored password wins and the
  // loser's is wiped, so callers agree on one value.
  if (!p.made) {
    p.text = std::move(fresh);
    p.made = true;
  } else {
    wipe(fresh);
  }
  return p.text;
}

// All three options must hold exactly; a missing one means no.
bool is_hide_cm_allowed() {
  using config::Config2;
  return Config2::get_option("approve-mode") == "password" &&
         Config2::get_option("verification-method") == "use-permanent-password" &&
         Config2::get_option("allow-hide-cm") == "Y";
}

namespace test_hooks {
void reset_temporary_password() {
  auto& p = TEMPORARY_PASSWORD();
  std::unique_lock lock(p.mutex);
  wipe(p.text);
  p.made = false;
}
}  // namespace test_hooks

}  // namespace qem_common::password_security
