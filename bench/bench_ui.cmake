target_link_libraries(${base} PRIVATE camvale_ui)
target_compile_definitions(${base} PRIVATE CAMVALE_SKIN_DIR="${PROJECT_SOURCE_DIR}/skin")
