# Build settings: values compiled into the binary. Placeholders stand in until a
# release build sets real ones on the command line (-D...).
set(ZANDORIX_SETTINGS_HEADER_DIR ${CMAKE_BINARY_DIR}/generated)
file(MAKE_DIRECTORY ${ZANDORIX_SETTINGS_HEADER_DIR}/zandorix)
# Configuration store: the three forced settings and the built-in rendezvous server.
# The placeholders have the form and length of real values; a deployment passes its
# own with -D. The key and the API server's token are never logged.
set(ZANDORIX_OVERRIDE_RENDEZVOUS_SERVER "rs1.zandorix.invalid" CACHE STRING
    "Forced rendezvous server host name (20 characters)")
set(ZANDORIX_OVERRIDE_RENDEZVOUS_KEY "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=" CACHE STRING
    "Forced rendezvous server public key: 32 bytes as standard Base64 (44 characters)")
set(ZANDORIX_OVERRIDE_API_SERVER
    "https://api.zandorix.test/zx/000000000000000000000000000000000000000000000000" CACHE STRING
    "Forced API server: https://, host, /zx/ and a 48-hex-digit token (77 characters)")
set(ZANDORIX_DEFAULT_RENDEZVOUS_SERVER "rs-ny.zandorix.invalid" CACHE STRING
    "Built-in rendezvous server host name, without a port")

string(LENGTH "${ZANDORIX_OVERRIDE_RENDEZVOUS_SERVER}" _zx_len)
if(NOT _zx_len EQUAL 20 OR NOT ZANDORIX_OVERRIDE_RENDEZVOUS_SERVER MATCHES "^[A-Za-z0-9.-]+$")
  message(FATAL_ERROR "ZANDORIX_OVERRIDE_RENDEZVOUS_SERVER must be a host name of 20 characters")
endif()
string(LENGTH "${ZANDORIX_OVERRIDE_RENDEZVOUS_KEY}" _zx_len)
if(NOT _zx_len EQUAL 44 OR NOT ZANDORIX_OVERRIDE_RENDEZVOUS_KEY MATCHES "^[A-Za-z0-9+/]+=$")
  message(FATAL_ERROR "ZANDORIX_OVERRIDE_RENDEZVOUS_KEY must be 32 bytes as standard Base64")
endif()
string(LENGTH "${ZANDORIX_OVERRIDE_API_SERVER}" _zx_len)
if(NOT _zx_len EQUAL 77 OR
   NOT ZANDORIX_OVERRIDE_API_SERVER MATCHES "^https://[A-Za-z0-9.-]+/zx/[0-9a-fA-F]+$")
  message(FATAL_ERROR "ZANDORIX_OVERRIDE_API_SERVER must be https://<host>/zx/<48 hex digits>, 77 characters")
endif()
if(NOT ZANDORIX_DEFAULT_RENDEZVOUS_SERVER MATCHES "^[A-Za-z0-9.-]+$")
  message(FATAL_ERROR "ZANDORIX_DEFAULT_RENDEZVOUS_SERVER must be one host name without a port")
endif()
unset(_zx_len)

# Custom-client configuration: the Ed25519 public key that custom.txt must be signed
# with, 32 bytes as standard Base64. The placeholder (all zero bytes) is a key that
# no signature verifies under, so a build without a real key applies no custom.txt.
set(ZANDORIX_CUSTOM_CLIENT_PUBLIC_KEY "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=" CACHE STRING
    "Ed25519 public key that verifies custom.txt: 32 bytes as standard Base64 (44 characters)")
string(LENGTH "${ZANDORIX_CUSTOM_CLIENT_PUBLIC_KEY}" _zx_len)
if(NOT _zx_len EQUAL 44 OR NOT ZANDORIX_CUSTOM_CLIENT_PUBLIC_KEY MATCHES "^[A-Za-z0-9+/]+=$")
  message(FATAL_ERROR "ZANDORIX_CUSTOM_CLIENT_PUBLIC_KEY must be 32 bytes as standard Base64")
endif()
unset(_zx_len)

# Device whose owner is the user at the console (peer authorisation of the
# protected IPC channels).
set(ZANDORIX_CONSOLE_DEVICE_PATH "/dev/console" CACHE STRING "Console device whose owner is the console user")

# The system group of the product's signed images on Linux: the main executable and
# the service are installed root:<group> with mode 2755, and a service-scoped peer
# counts as the product only when its connect-time effective gid is this group.
set(ZANDORIX_IPC_GROUP "zandorix" CACHE STRING
    "System group whose set-group-ID images the protected IPC channel accepts")
if(NOT ZANDORIX_IPC_GROUP MATCHES "^[a-z_][a-z0-9_-]*$")
  message(FATAL_ERROR "ZANDORIX_IPC_GROUP must be a system group name")
endif()

# Update service and device fingerprint. The version check posts to
# "https://" + host + "/version/latest"; the fingerprint key (16 bytes as 32 hex
# digits) must stay the same across builds, since the update service sees the
# fingerprints made with it.
set(ZANDORIX_UPDATE_SERVICE_HOST "update.zandorix.invalid" CACHE STRING
    "Host (optionally host:port) of the update service")
set(ZANDORIX_FINGERPRINT_KEY "7a616e646f7269782d6670312d6b6579" CACHE STRING
    "AES-128 key of the device fingerprint: 16 bytes as 32 hex digits")
if(NOT ZANDORIX_UPDATE_SERVICE_HOST MATCHES "^[A-Za-z0-9.-]+(:[0-9]+)?$")
  message(FATAL_ERROR "ZANDORIX_UPDATE_SERVICE_HOST must be a host name, optionally with :port")
endif()
if(NOT ZANDORIX_FINGERPRINT_KEY MATCHES "^[0-9A-Fa-f]+$")
  message(FATAL_ERROR "ZANDORIX_FINGERPRINT_KEY must be 32 hex digits")
endif()
string(LENGTH "${ZANDORIX_FINGERPRINT_KEY}" _zx_len)
if(NOT _zx_len EQUAL 32)
  message(FATAL_ERROR "ZANDORIX_FINGERPRINT_KEY must be 32 hex digits")
endif()
unset(_zx_len)

# API access: the maker's public service domain (an API server on it, or on one of
# its subdomains, never gets the relay fall-back) and the built-in API base address
# used when neither "api-server" nor a custom rendezvous server is set.
set(ZANDORIX_PUBLIC_DOMAIN "public.zandorix.invalid" CACHE STRING
    "The maker's public service domain")
set(ZANDORIX_API_SERVER "https://admin.zandorix.invalid" CACHE STRING
    "Built-in API base address (an https URL without a path)")
if(NOT ZANDORIX_PUBLIC_DOMAIN MATCHES "^[A-Za-z0-9-]+(\\.[A-Za-z0-9-]+)+$")
  message(FATAL_ERROR "ZANDORIX_PUBLIC_DOMAIN must be a domain name")
endif()
if(NOT ZANDORIX_API_SERVER MATCHES "^https://[A-Za-z0-9.-]+(:[0-9]+)?$")
  message(FATAL_ERROR "ZANDORIX_API_SERVER must be https://<host>[:port] without a path")
endif()

# Bounds of the asynchronous HTTP client (API POST, switch grant, version check):
# the whole request in seconds, and the lowest speed, in bytes per second, that it
# may keep up for the given seconds (also while waiting for the answer). A server
# that accepts and never answers then fails the request, and the API POST goes on
# to its relay fall-back. 0 turns a bound off.
set(ZANDORIX_HTTP_TIMEOUT_SECONDS "60" CACHE STRING
    "Longest time an asynchronous HTTP request may take, in seconds (0: none)")
set(ZANDORIX_HTTP_LOW_SPEED_BYTES "1" CACHE STRING
    "Lowest speed an asynchronous HTTP request may keep up, in bytes per second (0: none)")
set(ZANDORIX_HTTP_LOW_SPEED_SECONDS "30" CACHE STRING
    "Seconds an asynchronous HTTP request may stay below the lowest speed")
foreach(_zx_name ZANDORIX_HTTP_TIMEOUT_SECONDS ZANDORIX_HTTP_LOW_SPEED_BYTES
        ZANDORIX_HTTP_LOW_SPEED_SECONDS)
  if(NOT ${_zx_name} MATCHES "^(0|[1-9][0-9]*)$" OR ${_zx_name} GREATER 86400)
    message(FATAL_ERROR "${_zx_name} must be a whole number from 0 to 86400")
  endif()
endforeach()
if(ZANDORIX_HTTP_LOW_SPEED_BYTES GREATER 0 AND ZANDORIX_HTTP_LOW_SPEED_SECONDS EQUAL 0)
  message(FATAL_ERROR "ZANDORIX_HTTP_LOW_SPEED_SECONDS must be positive when ZANDORIX_HTTP_LOW_SPEED_BYTES is")
endif()
unset(_zx_name)

# The rendezvous server's built-in Ed25519 public key (used when the option "key" is
# empty): 32 bytes as standard Base64. The placeholder (all zero bytes) verifies no
# signature, so a build without a real key never accepts a key exchange.
set(ZANDORIX_RENDEZVOUS_KEY "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=" CACHE STRING
    "Built-in rendezvous server public key: 32 bytes as standard Base64 (44 characters)")
string(LENGTH "${ZANDORIX_RENDEZVOUS_KEY}" _zx_len)
if(NOT _zx_len EQUAL 44 OR NOT ZANDORIX_RENDEZVOUS_KEY MATCHES "^[A-Za-z0-9+/]+=$")
  message(FATAL_ERROR "ZANDORIX_RENDEZVOUS_KEY must be 32 bytes as standard Base64")
endif()

# Code signature of a downloaded update. On macOS the staged bundle must satisfy a
# designated requirement on the maker's team identifier; the Linux stand-in checks
# an Ed25519 signature over the bundle's manifest with this public key (32 bytes
# as standard Base64). The placeholder (all zero bytes) verifies no signature, so a
# build without a real key installs no update.
set(ZANDORIX_TEAM_ID "ZANDORIX00" CACHE STRING
    "Team identifier an update's code signature must carry (10 upper-case letters or digits)")
set(ZANDORIX_UPDATE_SIGNING_KEY "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=" CACHE STRING
    "Ed25519 public key that verifies an update's manifest: 32 bytes as standard Base64")
if(NOT ZANDORIX_TEAM_ID MATCHES "^[A-Z0-9][A-Z0-9][A-Z0-9][A-Z0-9][A-Z0-9][A-Z0-9][A-Z0-9][A-Z0-9][A-Z0-9][A-Z0-9]$")
  message(FATAL_ERROR "ZANDORIX_TEAM_ID must be 10 upper-case letters or digits")
endif()
string(LENGTH "${ZANDORIX_UPDATE_SIGNING_KEY}" _zx_len)
if(NOT _zx_len EQUAL 44 OR NOT ZANDORIX_UPDATE_SIGNING_KEY MATCHES "^[A-Za-z0-9+/]+=$")
  message(FATAL_ERROR "ZANDORIX_UPDATE_SIGNING_KEY must be 32 bytes as standard Base64")
endif()
unset(_zx_len)

# Release host: the only host a disk image of an update is downloaded from (lower
# case, compared exactly).
set(ZANDORIX_RELEASE_HOST "downloads.zandorix.invalid" CACHE STRING
    "Host that serves the release disk images (lower case, no port)")
if(NOT ZANDORIX_RELEASE_HOST MATCHES "^[a-z0-9.-]+$")
  message(FATAL_ERROR "ZANDORIX_RELEASE_HOST must be a lower-case host name without a port")
endif()
# Largest disk image of an update that is downloaded, in bytes (after decoding).
set(ZANDORIX_UPDATE_MAX_BYTES "1073741824" CACHE STRING
    "Largest update disk image downloaded, in bytes")
if(NOT ZANDORIX_UPDATE_MAX_BYTES MATCHES "^[1-9][0-9]*$" OR ZANDORIX_UPDATE_MAX_BYTES GREATER 1099511627776)
  message(FATAL_ERROR "ZANDORIX_UPDATE_MAX_BYTES must be a positive number of bytes (at most 1 TiB)")
endif()
# Longest an update disk image's download may take, in seconds, connect to last
# byte: a release host that keeps sending just above the low-speed floor would
# otherwise hold the update thread and its lock for days.
set(ZANDORIX_UPDATE_MAX_SECONDS "7200" CACHE STRING
    "Longest download of an update disk image, in seconds")
if(NOT ZANDORIX_UPDATE_MAX_SECONDS MATCHES "^[1-9][0-9]?[0-9]?[0-9]?[0-9]?[0-9]?[0-9]?$")
  message(FATAL_ERROR "ZANDORIX_UPDATE_MAX_SECONDS must be a positive number of seconds (at most 7 digits)")
endif()
configure_file(${CMAKE_SOURCE_DIR}/cmake/build_settings.hpp.in
               ${ZANDORIX_SETTINGS_HEADER_DIR}/zandorix/build_settings.hpp @ONLY)
