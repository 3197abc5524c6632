# The CRC alone (its file is in the base library).
target_link_libraries(${base} PRIVATE camvale_base)
