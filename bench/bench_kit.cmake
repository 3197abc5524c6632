# OpenSSL's MD5 as the reference the engine's MD5 is measured against.
find_package(OpenSSL REQUIRED)
target_link_libraries(${base} PRIVATE camvale_base OpenSSL::Crypto)
