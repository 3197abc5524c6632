# Two programs on private X servers and the loopback service, each a process of its own.
target_sources(${base} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/localsvc_process.cpp)
target_link_libraries(${base} PRIVATE camvale_shellservices camvale_gfx)
target_compile_definitions(${base} PRIVATE CAMVALE_BIN_DIR="${CMAKE_BINARY_DIR}/bin" CAMVALE_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
                           CAMVALE_LOCALSVC_PATH="$<TARGET_FILE:localsvc>")
add_dependencies(${base} localsvc camvale_media camvale)
