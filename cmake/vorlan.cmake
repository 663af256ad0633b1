# Adds every direct subfolder of the current source folder that has a CMakeLists.txt.
function(vorlan_add_subdirs)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# A platform layer: a static library vorlan_platform_<name> from the *.cpp files of the folder,
# linked into the vorlan_platform interface target.
#   vorlan_platform_layer(<name> [LIBS ...] [SOURCES ...])
function(vorlan_platform_layer name)
  cmake_parse_arguments(L "" "" "LIBS;SOURCES" ${ARGN})
  if(NOT L_SOURCES)
    file(GLOB L_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  set(target vorlan_platform_${name})
  add_library(${target} STATIC ${L_SOURCES})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${target} PUBLIC ${L_LIBS})
  target_link_libraries(vorlan_platform INTERFACE ${target})
endfunction()

# A test's own code builds at -O1 outside Debug builds: nothing measures its speed (benchmarks
# live in bench/ and the code under test keeps its own flags), and at -O1 a test file compiles
# in 40% less time than at -O2.
function(vorlan_test_code target)
  target_compile_options(${target} PRIVATE $<$<NOT:$<CONFIG:Debug>>:-O1>)
endfunction()

# Test executables: one per *_test.cpp in the current folder, registered with CTest.
#   vorlan_test_dir([LIBS ...] [LABELS ...] [TIMEOUT seconds] [SERIAL])
function(vorlan_test_dir)
  cmake_parse_arguments(T "SERIAL" "TIMEOUT" "LIBS;LABELS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR}/tests ${CMAKE_CURRENT_SOURCE_DIR})
  string(REPLACE "/" "_" prefix "${rel}")
  foreach(src IN LISTS tests)
    get_filename_component(stem ${src} NAME_WE)
    set(target t_${prefix}_${stem})
    add_executable(${target} ${src})
    target_link_libraries(${target} PRIVATE vorlan_test_support ${T_LIBS} GTest::gmock GTest::gtest_main)
    vorlan_test_code(${target})
    # One GStreamer plugin registry for every test process. The fixtures point HOME at a
    # private folder, and a registry under it would be rebuilt (every plugin loaded in a
    # scanner process) by each test that builds a peer: seconds of CPU each, tens of seconds
    # under load.
    gtest_discover_tests(${target}
      DISCOVERY_TIMEOUT 60
      PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${T_LABELS}"
                 ENVIRONMENT "GST_REGISTRY=${PROJECT_BINARY_DIR}/gstreamer-registry.bin")
    if(T_SERIAL)
      set_property(TARGET ${target} PROPERTY VORLAN_SERIAL ON)
    endif()
  endforeach()
endfunction()
