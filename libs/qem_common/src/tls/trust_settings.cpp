/*
 * Holds the process-wide trust overrides: setters in the testing namespace write them and getters
 * in the detail namespace read them. Both sides go through one mutex.
 */
#include "tls/trust_settings.hpp"

#include <mutex>

#include "qem_common/tls/test_trust.hpp"

namespace qem_common::tls {

namespace {

struct TestTrust {
  std::mutex mutex;
  std::string extra_pem;
  std::optional<std::string> system_file;
};

TestTrust& test_trust() {
  // Created on first use and never destroyed, so it outlasts other static objects that may still
  // ask for it.
  static auto* t = new TestTrust;
  return *t;
}

}  // namespace

namespace testing {

void set_extra_trust_anchor_pem(std::string pem) {
  auto& t = test_trust();
  std::lock_guard lock(t.mutex);
  t.extra_pem = std::move(pem);
}

void set_system_roots_file(std::optional<std::string> path) {
  auto& t = test_trust();
  std::lock_guard lock(t.mutex);
  t.system_file = std::move(path);
}

}  // namespace testing

namespace detail {

std::string extra_trust_anchor_pem() {
  auto& t = test_trust();
  std::lock_guard lock(t.mutex);
  // Returned by value: the copy is made while the lock is held, so a later setter cannot change it
  // under the caller.
  return t.extra_pem;
}

std::optional<std::string> system_roots_file() {
  auto& t = test_trust();
  std::lock_guard lock(t.mutex);
  return t.system_file;
}

}  // namespace detail

}  // namespace qem_common::tls
