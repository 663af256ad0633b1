# The loopback signaling server. Its library part (signaling_server*.cpp, test_certs.cpp) is
# globbed into vorlan_test_support; this adds what it links and the stand-alone program
# build/tests/support/vorlan-test-signaling that scripts/run and the end-to-end tests start.
target_link_libraries(vorlan_test_support PUBLIC Boost::boost OpenSSL::SSL OpenSSL::Crypto fmt::fmt Threads::Threads)

add_executable(vorlan-test-signaling ${CMAKE_CURRENT_SOURCE_DIR}/support/signaling_server_main.cpp)
target_link_libraries(vorlan-test-signaling PRIVATE vorlan_test_support)
set_target_properties(vorlan-test-signaling PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/support)
