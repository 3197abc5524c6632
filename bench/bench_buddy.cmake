# The buddy engine and the loopback service with its buddy module, in one process.
target_link_libraries(${base} PRIVATE camvale_contacts localsvc_lib)
# Calls on the core thread and the temporary folder of the tests' helpers.
target_sources(${base} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/core_calls.cpp)
