# Two client processes (the custom-face tests' client) and the loopback
# service with its TCP relay, each a program of its own.
add_executable(bench_filetransfer_client ${PROJECT_SOURCE_DIR}/tests/engine/transfer/onlinepic_peer.cpp
                                         ${PROJECT_SOURCE_DIR}/tests/support/core_calls.cpp)
target_link_libraries(bench_filetransfer_client PRIVATE camvale_api)
target_sources(${base} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/localsvc_process.cpp)
target_link_libraries(${base} PRIVATE camvale_transfer)
target_compile_definitions(${base} PRIVATE FILETRANSFER_CLIENT_PATH="$<TARGET_FILE:bench_filetransfer_client>"
                                           CAMVALE_LOCALSVC_PATH="$<TARGET_FILE:localsvc>")
add_dependencies(${base} bench_filetransfer_client localsvc)
