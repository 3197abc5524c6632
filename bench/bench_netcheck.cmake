target_link_libraries(${base} PRIVATE camvale_baselib)
