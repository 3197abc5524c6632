# The CRC alone (its file is in the peer library).
target_link_libraries(${base} PRIVATE camvale_peer)
