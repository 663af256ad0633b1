# Paints an X display's root window one colour (build/tests/support/vorlan-e2e-paint), for the
# browser end-to-end tests that check the real host's picture.
pkg_check_modules(E2E_PAINT_X11 REQUIRED IMPORTED_TARGET x11)
add_executable(vorlan-e2e-paint ${CMAKE_CURRENT_SOURCE_DIR}/support/e2e_paint_main.cpp)
target_link_libraries(vorlan-e2e-paint PRIVATE PkgConfig::E2E_PAINT_X11)
set_target_properties(vorlan-e2e-paint PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/support)
