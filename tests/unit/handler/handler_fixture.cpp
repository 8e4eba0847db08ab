/*
 * Gives the handler tests a known process-wide state before a test and again after it. SetUp
 * installs the fixture's own home, user database and machine UID source, keeps the previous ones,
 * and only then resets the process state. TearDown goes the other way: it resets first, puts the
 * previous sources back and gives up the home last.
 */
#include "handler_fixture.hpp"

#include <cstdlib>

#include "libzandorix/common/common.hpp"
#include "libzandorix/rendezvous_mediator/rendezvous_mediator.hpp"
#include "libzandorix/server/audio_service.hpp"
#include "libzandorix/server/connection.hpp"
#include "qem_common/config/config.hpp"
#include "qem_common/config/identity.hpp"
#include "qem_common/config/settings.hpp"
#include "qem_common/password_security/machine_uid.hpp"
#include "qem_common/password_security/password_security.hpp"
#include "qem_common/tls/tls_cache.hpp"

namespace handler_test {

void reset_process_state() {
  qem_common::config::test_hooks::reset_identity_state();
  qem_common::config::test_hooks::reset_config_state();
  qem_common::tls::reset_tls_cache();
  libzandorix::server::connection::test_hooks::reset_session_state();
  libzandorix::server::audio_service::test_hooks::reset_audio_state();
  libzandorix::rendezvous_mediator::test_hooks::reset_restart_flags();
  libzandorix::common::test_hooks::set_latency_round_body({});
  qem_common::config::set_app_name("Zandorix");
}

void HandlerFixture::SetUp() {
  home_.emplace("zx-handler");
  // Must be set for the lookup to work: with no home, home_of(501) answers no_such_user.
  user_db_.home = home().string();
  previous_db_ = macsys::set_user_db(&user_db_);
  previous_source_ = macsys::set_machine_uid_source(&uid_);
  qem_common::test_hooks::reset_machine_uid([](std::chrono::milliseconds) {});
  qem_common::password_security::set_device_public_key_source({});
  reset_process_state();
}

void HandlerFixture::TearDown() {
  reset_process_state();
  // Both sources are members of this fixture, so they have to be taken out before it is destroyed.
  macsys::set_machine_uid_source(previous_source_);
  qem_common::test_hooks::reset_machine_uid();
  macsys::set_user_db(previous_db_);
  home_.reset();
}

void HandlerFixture::use_server_list_option() {
  qem_common::config::OVERRIDE_SETTINGS().erase("custom-rendezvous-server");
  qem_common::config::Config2::set_serial(4);
}

}  // namespace handler_test
