# camvale_library(name [LIBS ...]): a library of every .cpp in the calling folder,
# static, or shared with CAMVALE_SHARED_LIBS (a test program then links in a
# moment instead of copying in every layer below it; see CMakeLists.txt).
# A shared layer must resolve every symbol it uses in the layers it names, so
# the link checks the layering as the static build's programs do. Its objects
# compile exactly as the static ones (no export macro), so that both hit the
# same compiler cache entries.
function(camvale_library name)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  if(CAMVALE_SHARED_LIBS)
    add_library(${name} SHARED ${srcs})
    set_target_properties(${name} PROPERTIES DEFINE_SYMBOL "")
    target_link_options(${name} PRIVATE -Wl,-z,defs)
  else()
    add_library(${name} STATIC ${srcs})
  endif()
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_LIBS})
endfunction()

# camvale_tests(LIBS ... [STANDALONE] [DEFINES ...] [DEPENDS ...]):
# one test program per *_test.cpp in the calling folder, each test case run in
# its own process by ctest. Every program gets the test main of tests/support
# (name lookups go to the test host table). STANDALONE leaves out the engine's
# test support (the platform layers test without the engine); DEFINES are
# compile definitions, DEPENDS targets built before the programs. Tests that
# need more of the environment set it themselves (discovered tests take only
# one entry).
function(camvale_tests)
  cmake_parse_arguments(ARG "STANDALONE" "" "LIBS;DEFINES;DEPENDS" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR}/tests ${CMAKE_CURRENT_SOURCE_DIR})
  string(REPLACE "/" "_" prefix "${rel}")
  set(support camvale_testsupport)
  if(ARG_STANDALONE)
    set(support camvale_testmain)
  endif()
  foreach(src ${tests})
    get_filename_component(base ${src} NAME_WE)
    set(exe test_${prefix}_${base})
    add_executable(${exe} ${src})
    target_link_libraries(${exe} PRIVATE ${ARG_LIBS} ${support} GTest::gtest GTest::gmock)
    if(ARG_DEFINES)
      target_compile_definitions(${exe} PRIVATE ${ARG_DEFINES})
    endif()
    if(ARG_DEPENDS)
      add_dependencies(${exe} ${ARG_DEPENDS})
    endif()
    # A test that runs clients in processes of their own (and a service) takes
    # three of the parallel slots, so a loaded machine does not starve them.
    set(slots 1)
    if(base MATCHES "_e2e_test$")
      set(slots 3)
    endif()
    gtest_discover_tests(${exe} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
      PROPERTIES TIMEOUT 120 PROCESSORS ${slots} ENVIRONMENT "CAMVALE_TEST=1")
  endforeach()
endfunction()
