/*
 * Passes the connectors' lookups on to the program's configuration classes and keeps no copy of
 * the answers.
 */
#include "tls/option_source.hpp"

#include "qem_common/config/config.hpp"

namespace qem_common::detail {

std::string connect_option(std::string_view key) { return config::Config2::get_option(key); }

std::string rendezvous_server() { return config::Config::get_rendezvous_server(); }

}  // namespace qem_common::detail
