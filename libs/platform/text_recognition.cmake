# Text recognition: Tesseract 5 as the backend, a scripted recogniser for
# tests, and image files (decoded through Leptonica, written as PNG).
pkg_check_modules(PLATFORM_TESSERACT REQUIRED IMPORTED_TARGET tesseract lept libpng)
find_package(OpenMP REQUIRED COMPONENTS CXX)
kestrin_component(platform_text_recognition
  SOURCES
    src/text_recognition/tesseract_recognizer.cpp
    src/text_recognition/image_files.cpp
  DEPS platform platform_window_server Threads::Threads
  PRIVATE_DEPS PkgConfig::PLATFORM_TESSERACT OpenMP::OpenMP_CXX)

kestrin_test(platform_text_recognition_tests
  SOURCES tests/text_recognition_test.cpp
  DEPS platform_text_recognition
  LABELS integration)
