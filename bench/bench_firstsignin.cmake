# The engine with its contacts and the loopback service with its buddy module, in one process.
target_link_libraries(${base} PRIVATE camvale_contacts localsvc_lib)
target_sources(${base} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/core_calls.cpp)
