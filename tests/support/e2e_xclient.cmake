# The browser end-to-end tests' X client (build/tests/support/vorlan-e2e-xclient): records the
# button and key events of a window, owns and reads the CLIPBOARD, paints the root window in
# rectangles, on the host's display.
pkg_check_modules(E2E_XCLIENT_X11 REQUIRED IMPORTED_TARGET x11)
add_executable(vorlan-e2e-xclient ${CMAKE_CURRENT_SOURCE_DIR}/support/e2e_xclient_main.cpp)
target_link_libraries(vorlan-e2e-xclient PRIVATE PkgConfig::E2E_XCLIENT_X11)
set_target_properties(vorlan-e2e-xclient PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/support)
