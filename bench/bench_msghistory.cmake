# The message history store and its encrypted database.
target_link_libraries(${base} PRIVATE camvale_storage)
