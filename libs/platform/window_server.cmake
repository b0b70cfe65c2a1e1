# The window server: windows, focus, images, displays, pointer and input
# activity; the X11 backend speaks XCB on connections of its own.
pkg_check_modules(PLATFORM_XCB REQUIRED IMPORTED_TARGET xcb xcb-composite xcb-shm xcb-randr xcb-res xcb-xinput)
kestrin_component(platform_window_server
  SOURCES
    src/window_server/window_server.cpp
    src/window_server/xcb_support.cpp
    src/window_server/x11_windows.cpp
    src/window_server/x11_window_server.cpp
    src/window_server/x11_input_activity.cpp
  DEPS platform fmt::fmt Threads::Threads
  PRIVATE_DEPS PkgConfig::PLATFORM_XCB)

kestrin_test(platform_window_server_tests
  SOURCES tests/fake_window_server_test.cpp
  DEPS platform_window_server)

if(KESTRIN_BUILD_TESTS)
  # The X11 backend against a private Xvfb; test windows drawn over XCB, input
  # made through XTest.
  pkg_check_modules(PLATFORM_XCB_TEST REQUIRED IMPORTED_TARGET xcb xcb-xtest x11 xrandr)
  kestrin_test(platform_x11_window_server_tests
    SOURCES tests/x11_window_server_test.cpp tests/x11_monitors.cpp
    DEPS platform_window_server platform_testing PkgConfig::PLATFORM_XCB_TEST
    LABELS integration)
endif()
