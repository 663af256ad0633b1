# The desktop program built with an updater for the end-to-end tests
# (build/tests/support/vorlan-e2e-updating): the same program, with the release manifest at
# https://127.0.0.1:18443/vorlan-downloads/linux/latest.json (a loopback port, used inside the
# tests' private network namespace) and the public half of a minisign key pair made here for the
# tests; the tests sign their packages with its secret half (build/tests/support/e2e-update/).
find_program(E2E_MINISIGN minisign)
if(TARGET vorlan AND E2E_MINISIGN)
  set(e2e_update_dir ${CMAKE_CURRENT_BINARY_DIR}/support/e2e-update)
  file(MAKE_DIRECTORY ${e2e_update_dir})
  if(NOT EXISTS ${e2e_update_dir}/key.pub)
    execute_process(COMMAND ${E2E_MINISIGN} -G -W -f -p ${e2e_update_dir}/key.pub -s ${e2e_update_dir}/key.sec
                    RESULT_VARIABLE e2e_keygen OUTPUT_QUIET ERROR_QUIET)
  endif()
  execute_process(COMMAND base64 -w0 ${e2e_update_dir}/key.pub OUTPUT_VARIABLE VORLAN_UPDATE_PUBKEY)
  set(VORLAN_UPDATE_MANIFEST_URL "https://127.0.0.1:18443/vorlan-downloads/linux/latest.json")
  configure_file(${PROJECT_SOURCE_DIR}/app/updater_settings.h.in ${e2e_update_dir}/generated/app/updater_settings.h @ONLY)
  unset(VORLAN_UPDATE_PUBKEY)
  unset(VORLAN_UPDATE_MANIFEST_URL)
  add_executable(vorlan-e2e-updating ${PROJECT_SOURCE_DIR}/app/main.cpp ${PROJECT_SOURCE_DIR}/app/run.cpp)
  target_include_directories(vorlan-e2e-updating BEFORE PRIVATE ${e2e_update_dir}/generated)
  target_link_libraries(vorlan-e2e-updating PRIVATE vorlan_app_core vorlan_config vorlan_platform_webview_qt)
  set_target_properties(vorlan-e2e-updating PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/support)
endif()
