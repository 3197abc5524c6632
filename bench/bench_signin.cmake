target_link_libraries(${base} PRIVATE camvale_storage localsvc_lib)
