# The window server: windows, focus, images, displays, pointer and input
# activity; the X11 backend speaks XCB on connections of its own, the Wayland
# backend speaks to the compositor and reads the accessibility bus.
pkg_check_modules(PLATFORM_XCB REQUIRED IMPORTED_TARGET xcb xcb-composite xcb-shm xcb-randr xcb-res xcb-xinput)
pkg_check_modules(PLATFORM_WAYLAND REQUIRED IMPORTED_TARGET wayland-client atspi-2 gio-2.0 gio-unix-2.0 libpipewire-0.3)
find_program(WAYLAND_SCANNER wayland-scanner REQUIRED)

# wlroots' protocols, which Debian does not ship, are kept in protocols/;
# their C bindings are made at build time.
set(PLATFORM_PROTOCOL_DIR "${CMAKE_CURRENT_BINARY_DIR}/protocols")
file(MAKE_DIRECTORY "${PLATFORM_PROTOCOL_DIR}")
set(PLATFORM_PROTOCOL_SOURCES)
# The standard protocols come from Debian's wayland-protocols.
pkg_get_variable(WAYLAND_PROTOCOLS_DIR wayland-protocols pkgdatadir)
if(NOT WAYLAND_PROTOCOLS_DIR)
  message(FATAL_ERROR "wayland-protocols is not installed")
endif()
foreach(protocol wlr-foreign-toplevel-management-unstable-v1 wlr-screencopy-unstable-v1
                 wlr-virtual-pointer-unstable-v1 kde-idle ext-idle-notify-v1)
  set(xml "${CMAKE_CURRENT_SOURCE_DIR}/protocols/${protocol}.xml")
  if(protocol STREQUAL "ext-idle-notify-v1")
    set(xml "${WAYLAND_PROTOCOLS_DIR}/staging/ext-idle-notify/${protocol}.xml")
  endif()
  add_custom_command(
    OUTPUT "${PLATFORM_PROTOCOL_DIR}/${protocol}-client-protocol.h" "${PLATFORM_PROTOCOL_DIR}/${protocol}-protocol.c"
    COMMAND ${WAYLAND_SCANNER} client-header "${xml}" "${PLATFORM_PROTOCOL_DIR}/${protocol}-client-protocol.h"
    COMMAND ${WAYLAND_SCANNER} private-code "${xml}" "${PLATFORM_PROTOCOL_DIR}/${protocol}-protocol.c"
    DEPENDS "${xml}"
    VERBATIM)
  list(APPEND PLATFORM_PROTOCOL_SOURCES "${PLATFORM_PROTOCOL_DIR}/${protocol}-protocol.c"
       "${PLATFORM_PROTOCOL_DIR}/${protocol}-client-protocol.h")
endforeach()
add_library(platform_wayland_protocols STATIC ${PLATFORM_PROTOCOL_SOURCES})
target_include_directories(platform_wayland_protocols PUBLIC "${PLATFORM_PROTOCOL_DIR}")
target_link_libraries(platform_wayland_protocols PUBLIC PkgConfig::PLATFORM_WAYLAND)
set_target_properties(platform_wayland_protocols PROPERTIES UNITY_BUILD OFF POSITION_INDEPENDENT_CODE ON)
if(TARGET platform_testing)
  # The harness moves a wlroots compositor's pointer through a virtual pointer.
  target_link_libraries(platform_testing PRIVATE platform_wayland_protocols PkgConfig::PLATFORM_WAYLAND)
endif()

kestrin_component(platform_window_server
  SOURCES
    src/window_server/window_server.cpp
    src/window_server/xcb_support.cpp
    src/window_server/x11_windows.cpp
    src/window_server/x11_window_server.cpp
    src/window_server/x11_input_activity.cpp
    src/window_server/wayland_windows.cpp
    src/window_server/idle_periods.cpp
    src/window_server/wayland_window_server.cpp
    src/window_server/wayland_input_activity.cpp
    src/window_server/screencast_portal.cpp
    src/window_server/session_backend.cpp
  DEPS platform fmt::fmt Threads::Threads
  PRIVATE_DEPS PkgConfig::PLATFORM_XCB platform_wayland_protocols PkgConfig::PLATFORM_WAYLAND support)

kestrin_test(platform_window_server_tests
  SOURCES tests/fake_window_server_test.cpp tests/wayland_windows_test.cpp tests/idle_periods_test.cpp
  DEPS platform_window_server)
if(KESTRIN_BUILD_TESTS)
  # The Wayland window join is tested from its private header.
  target_include_directories(platform_window_server_tests PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/src")
  # The X11 backend against a private Xvfb; test windows drawn over XCB, input
  # made through XTest.
  pkg_check_modules(PLATFORM_XCB_TEST REQUIRED IMPORTED_TARGET xcb xcb-xtest x11 xrandr)
  kestrin_test(platform_x11_window_server_tests
    SOURCES tests/x11_window_server_test.cpp tests/x11_monitors.cpp
    DEPS platform_window_server platform_testing PkgConfig::PLATFORM_XCB_TEST
    LABELS integration)
endif()
kestrin_separate_units(src/window_server/wayland_window_server.cpp src/window_server/wayland_input_activity.cpp
                       src/window_server/screencast_portal.cpp)

if(KESTRIN_BUILD_TESTS)
  # The Wayland backend on headless mutter and sway with real editors.
  kestrin_test(platform_wayland_window_server_tests
    SOURCES tests/wayland_window_server_test.cpp
    DEPS platform_window_server platform_testing
    LABELS integration)
  target_compile_definitions(platform_wayland_window_server_tests PRIVATE
    PLATFORM_TESTING_GTK_WINDOW="${CMAKE_CURRENT_SOURCE_DIR}/testing/gtk_test_window.py")
endif()
