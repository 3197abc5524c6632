# Two engine clients (this process and a second one) and the loopback service.
target_link_libraries(${base} PRIVATE camvale_api localsvc_lib)
# Client B is driven over its control lines like localsvc.
target_sources(${base} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/localsvc_process.cpp)
