find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(CURL REQUIRED)

# What the service needs from its first instant is built into it (static
# archives, header-only forms) rather than loaded: every shared object costs the
# start its mapping, its relocations and the pages these touch. The large stacks
# needed only on some paths are linked into the network stacks module instead,
# which is opened on first use (StacksModule.cmake).
set(Boost_USE_STATIC_LIBS ON)
find_package(Boost 1.81 REQUIRED COMPONENTS url)
find_package(fmt REQUIRED)
pkg_check_modules(SODIUM REQUIRED libsodium)
pkg_check_modules(ZSTD REQUIRED libzstd)
pkg_check_modules(TOMLPP REQUIRED tomlplusplus)
pkg_check_modules(RE2 REQUIRED re2)
pkg_check_modules(UUID REQUIRED uuid)
pkg_check_modules(ICU REQUIRED icu-uc)
# WebRTC transport: GStreamer's webrtcbin with libnice (the stacks module only).
pkg_check_modules(GST_WEBRTC REQUIRED IMPORTED_TARGET GLOBAL
  gstreamer-1.0 gstreamer-sdp-1.0 gstreamer-webrtc-1.0 gstreamer-webrtc-nice-1.0 nice)

# zandorix::<name>: the static archive lib<archive>.a with the package's headers.
function(zandorix_static_archive name archive)
  find_library(ZANDORIX_${name}_ARCHIVE NAMES lib${archive}.a REQUIRED)
  add_library(zandorix::${name} INTERFACE IMPORTED GLOBAL)
  target_link_libraries(zandorix::${name} INTERFACE ${ZANDORIX_${name}_ARCHIVE} ${ARGN})
endfunction()
zandorix_static_archive(sodium sodium)
target_include_directories(zandorix::sodium SYSTEM INTERFACE ${SODIUM_INCLUDE_DIRS})
zandorix_static_archive(zstd zstd)
zandorix_static_archive(re2 re2 Threads::Threads)
zandorix_static_archive(uuid uuid)
target_include_directories(zandorix::uuid SYSTEM INTERFACE ${UUID_INCLUDE_DIRS})
# ICU's UTS #46 mapping for international host names. Its data archive is large
# but a single read-only block: what is built in stays unread until a name needs it.
zandorix_static_archive(icudata icudata)
zandorix_static_archive(icuuc icuuc zandorix::icudata Threads::Threads ${CMAKE_DL_LIBS})
target_include_directories(zandorix::icuuc SYSTEM INTERFACE ${ICU_INCLUDE_DIRS})
# toml++'s headers; its compiled part is one source of the configuration store.
add_library(zandorix::tomlplusplus INTERFACE IMPORTED GLOBAL)
target_include_directories(zandorix::tomlplusplus SYSTEM INTERFACE ${TOMLPP_INCLUDE_DIRS})
target_compile_definitions(zandorix::tomlplusplus INTERFACE TOML_HEADER_ONLY=0)
