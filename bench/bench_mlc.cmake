# Two client processes and the loopback service, each a program of its own;
# the client is the one the call tests run.
add_executable(bench_mlc_client ${PROJECT_SOURCE_DIR}/tests/engine/peer/mlc_client.cpp
                                ${PROJECT_SOURCE_DIR}/tests/engine/peer/call_facade.cpp)
target_link_libraries(bench_mlc_client PRIVATE camvale_api)
target_sources(${base} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/localsvc_process.cpp)
target_link_libraries(${base} PRIVATE camvale_base)
target_compile_definitions(${base} PRIVATE MLC_CLIENT_PATH="$<TARGET_FILE:bench_mlc_client>"
                                           CAMVALE_LOCALSVC_PATH="$<TARGET_FILE:localsvc>")
add_dependencies(${base} bench_mlc_client localsvc)
