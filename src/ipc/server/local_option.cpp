/*
 * Reads a local option, folding two language codes into one and giving three connection options a
 * default when they are unset.
 */
#include "libzandorix/ipc/server/local_option.hpp"

#include "libzandorix/common/api_server.hpp"
#include "qem_common/config/config.hpp"

namespace libzandorix::ui_interface {

std::string get_local_option(std::string_view key) {
  std::string value = qem_common::config::ConfigLocal::get_option(key);
  if (key == "lang" && (value == "pt" || value == "br")) return "pt-br";
  if ((key == "enable-webrtc" || key == "enable-udp-punch" || key == "enable-ipv6-punch") &&
      value.empty()) {
    // Left unset, these stay empty with a public rendezvous server and read "N" with another.
    return common::is_public(qem_common::config::Config::get_rendezvous_server()) ? "" : "N";
  }
  return value;
}

}  // namespace libzandorix::ui_interface
