# The program's windows and facade, and the loopback service as a child process.
target_link_libraries(${base} PRIVATE camvale_shellapp)
target_sources(${base} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/localsvc_process.cpp)
target_compile_definitions(${base} PRIVATE CAMVALE_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
                           CAMVALE_LOCALSVC_PATH="$<TARGET_FILE:localsvc>")
add_dependencies(${base} localsvc camvale_media camvale)
# It reads the version file and loads the media engine beside itself.
set_target_properties(${base} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
