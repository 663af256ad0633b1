# The unit file of the service VorlanHost (from service/VorlanHost.service.in).
#
#   vorlan_service_unit(<output> <program>)
# writes it to <output> with ExecStart the absolute path <program>, quoted, with the unit file's
# specifiers (%), variables ($), quotes and backslashes escaped. It has no [Install] section and no
# User=: the service starts only when asked, and runs as root. The desktop program links it from
# beside vorlan-service, where it must be root's, as the program must.
#
# As a script: cmake -DOUTPUT=<output> -DPROGRAM=<program> -P cmake/service_unit.cmake
set(VORLAN_SERVICE_UNIT_TEMPLATE ${CMAKE_CURRENT_LIST_DIR}/../service/VorlanHost.service.in)

function(vorlan_service_unit output program)
  string(REPLACE "\\" "\\\\" exec "${program}")
  string(REPLACE "\"" "\\\"" exec "${exec}")
  string(REPLACE "%" "%%" exec "${exec}")
  string(REPLACE "$" "$$" exec "${exec}")
  set(VORLAN_SERVICE_EXEC_START "\"${exec}\"")
  configure_file(${VORLAN_SERVICE_UNIT_TEMPLATE} ${output} @ONLY)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  vorlan_service_unit("${OUTPUT}" "${PROGRAM}")
endif()
