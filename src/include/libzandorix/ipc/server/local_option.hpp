#pragma once

// Local options as the user interface reads them.

#include <string>
#include <string_view>

namespace libzandorix::ui_interface {

// A local option as the user interface sees it: "lang" stored as "pt" or "br" reads
// "pt-br"; "enable-webrtc", "enable-udp-punch" and "enable-ipv6-punch" unset read
// "N" unless the rendezvous server is the public one; else the stored value.
std::string get_local_option(std::string_view key);

}  // namespace libzandorix::ui_interface
