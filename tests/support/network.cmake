# Loopback sockets alone, without GoogleTest: the tests and the benchmarks use them.
add_library(quv_test_network STATIC ${CMAKE_CURRENT_LIST_DIR}/loopback.cc)
target_include_directories(quv_test_network PUBLIC ${CMAKE_CURRENT_LIST_DIR}/..)
target_link_libraries(quv_test_network PUBLIC quv_tool_support)
quv_target_settings(quv_test_network)
