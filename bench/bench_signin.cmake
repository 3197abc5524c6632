target_link_libraries(${base} PRIVATE camvale_signin localsvc_lib)
