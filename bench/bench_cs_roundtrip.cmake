# The loopback service runs in the same process as the client stack.
target_link_libraries(${base} PRIVATE camvale_net localsvc_lib)
