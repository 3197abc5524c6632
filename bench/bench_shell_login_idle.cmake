# The program itself runs as a child; the loopback service as another.
target_link_libraries(${base} PRIVATE camvale_shellservices camvale_base)
target_sources(${base} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/localsvc_process.cpp)
target_compile_definitions(${base} PRIVATE CAMVALE_BIN_DIR="${CMAKE_BINARY_DIR}/bin"
                           CAMVALE_LOCALSVC_PATH="$<TARGET_FILE:localsvc>")
add_dependencies(${base} localsvc camvale camvale_media)
