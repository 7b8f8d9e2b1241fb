# The upload manager pushing a large file to a stand-in cloud that only hashes and discards
# what it receives (see upload_mgr_bench.cpp). The stand-in's source comes from the test
# fixtures, compiled in here so the release build needs no test framework.
add_executable(upload_mgr_bench
  ${CMAKE_CURRENT_LIST_DIR}/upload_mgr_bench.cpp
  ${PROJECT_SOURCE_DIR}/tests/fixtures/stand_in_cloud.cpp
  ${PROJECT_SOURCE_DIR}/tests/fixtures/stand_in_peer.cpp)
target_include_directories(upload_mgr_bench PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
target_compile_options(upload_mgr_bench PRIVATE ${VELMORA_WARNINGS})
target_link_libraries(upload_mgr_bench PRIVATE velmora_exchange velmora_content velmora_store velmora_net)
