# The temporary-session decoders.
target_link_libraries(${base} PRIVATE camvale_contacts)
