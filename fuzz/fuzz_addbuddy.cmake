# The add-buddy and validate-code decoders.
target_link_libraries(${base} PRIVATE camvale_contacts)
