# The message centre's decoders and its push handler.
target_link_libraries(${base} PRIVATE camvale_contacts)
