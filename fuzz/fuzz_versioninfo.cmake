# The reader alone, without the rest of the shell.
target_sources(${base} PRIVATE ${PROJECT_SOURCE_DIR}/shell/app/VersionInfo.cpp)
target_link_libraries(${base} PRIVATE camvale_base camvale_baselib)
