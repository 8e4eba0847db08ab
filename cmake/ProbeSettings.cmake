# Network probes: the STUN servers of the public-IPv6 probe (four "stun:" URLs of
# different operators, comma-separated, asked in this order), the public DNS
# resolver whose route names the local IPv6 address, and the identification text
# the STUN client sends (exactly 20 ASCII characters).
set(ZANDORIX_STUN_SERVERS
    "stun:stun.cloudflare.com:3478,stun:stun.l.google.com:19302,stun:stun.stunprotocol.org:3478,stun:stun.nextcloud.com:443"
    CACHE STRING "STUN servers of the public-IPv6 probe: comma-separated stun: URLs")
set(ZANDORIX_IPV6_PROBE_RESOLVER "2001:4860:4860::8888" CACHE STRING
    "IPv6 address of the public DNS resolver that the IPv6 probe routes towards")
set(ZANDORIX_STUN_SOFTWARE "Zandorix STUN client" CACHE STRING
    "SOFTWARE attribute of the STUN client: 20 ASCII characters")
if(NOT ZANDORIX_STUN_SERVERS MATCHES "^[^,\"\\ ]+(,[^,\"\\ ]+)*$")
  message(FATAL_ERROR "ZANDORIX_STUN_SERVERS must be comma-separated stun: URLs without blanks")
endif()
if(NOT ZANDORIX_IPV6_PROBE_RESOLVER MATCHES "^[0-9A-Fa-f:]+$")
  message(FATAL_ERROR "ZANDORIX_IPV6_PROBE_RESOLVER must be an IPv6 address")
endif()
string(LENGTH "${ZANDORIX_STUN_SOFTWARE}" _zx_len)
if(NOT _zx_len EQUAL 20 OR NOT ZANDORIX_STUN_SOFTWARE MATCHES "^[ -~]+$" OR
   ZANDORIX_STUN_SOFTWARE MATCHES "[\"\\\\]")
  message(FATAL_ERROR "ZANDORIX_STUN_SOFTWARE must be 20 printable ASCII characters")
endif()
unset(_zx_len)
configure_file(${CMAKE_SOURCE_DIR}/cmake/probe_settings.hpp.in
               ${ZANDORIX_SETTINGS_HEADER_DIR}/zandorix/probe_settings.hpp @ONLY)
