# The browser end-to-end tests' X11 helper (build/tests/support/vorlan-e2e-xtool): paints the
# host's display and reads its pointer, to check the real host's picture and input.
pkg_check_modules(E2E_XTOOL_X11 REQUIRED IMPORTED_TARGET x11)
add_executable(vorlan-e2e-xtool ${CMAKE_CURRENT_SOURCE_DIR}/support/e2e_xtool_main.cpp)
target_link_libraries(vorlan-e2e-xtool PRIVATE PkgConfig::E2E_XTOOL_X11)
set_target_properties(vorlan-e2e-xtool PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/support)
