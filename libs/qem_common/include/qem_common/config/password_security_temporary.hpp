#pragma once

// The one-time password that the service keeps in memory (TEMPORARY_PASSWORD, never
// written to a file) and renews on request, and the rule that decides whether the
// connection window may be hidden.

#include <string>

namespace qem_common::password_security {

// A new one-time password (not kept): "temporary-password-length" exactly "10" or
// "8" gives that many characters, anything else 6; digits only when
// "allow-numeric-one-time-password" is exactly "Y", else 32 characters without
// "0", "1", "l" and "o". The options are read now.
std::string generate_temporary_password();

// Replaces TEMPORARY_PASSWORD with a new one-time password (made before the lock).
void regenerate_temporary_password();

// A copy of TEMPORARY_PASSWORD, made on first use.
std::string get_temporary_password();

// True exactly when "approve-mode" is "password", "verification-method" is
// "use-permanent-password" and "allow-hide-cm" is "Y", read in that order.
bool is_hide_cm_allowed();

namespace test_hooks {
// Forgets TEMPORARY_PASSWORD (wiped): the next read makes a new one. Tests only.
void reset_temporary_password();
}  // namespace test_hooks

}  // namespace qem_common::password_security
