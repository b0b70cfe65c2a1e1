# The accessibility layer: the element interface, the JSON-described desktop
# for exact tests, and the AT-SPI 2 backend over D-Bus.
pkg_check_modules(PLATFORM_ATSPI REQUIRED IMPORTED_TARGET atspi-2 gio-2.0)

add_library(platform_accessibility STATIC
  src/accessibility/desktop.cpp
  src/accessibility/json_desktop.cpp
  src/accessibility/atspi_desktop.cpp)
target_include_directories(platform_accessibility PUBLIC "${CMAKE_CURRENT_SOURCE_DIR}/include"
                                                  PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/src")
target_link_libraries(platform_accessibility PUBLIC platform support
                                             PRIVATE platform_window_server PkgConfig::PLATFORM_ATSPI)
kestrin_warnings(platform_accessibility)

kestrin_test(platform_accessibility_tests
  SOURCES tests/accessibility_json_test.cpp
  DEPS platform_accessibility)
