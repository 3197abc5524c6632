target_link_libraries(${base} PRIVATE camvale_transfer)
