# Build settings: values compiled into the binary. Placeholders stand in until a
# release build sets real ones on the command line (-D...).
set(ZANDORIX_SETTINGS_HEADER_DIR ${CMAKE_BINARY_DIR}/generated)
file(MAKE_DIRECTORY ${ZANDORIX_SETTINGS_HEADER_DIR}/zandorix)
configure_file(${CMAKE_SOURCE_DIR}/cmake/build_settings.hpp.in
               ${ZANDORIX_SETTINGS_HEADER_DIR}/zandorix/build_settings.hpp @ONLY)

# Device whose owner is the user at the console (peer authorisation of the
# protected IPC channels).
set(ZANDORIX_CONSOLE_DEVICE_PATH "/dev/console" CACHE STRING "Console device whose owner is the console user")
configure_file(${CMAKE_SOURCE_DIR}/cmake/build_settings.hpp.in
               ${ZANDORIX_SETTINGS_HEADER_DIR}/zandorix/build_settings.hpp @ONLY)
