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
    # A test that runs clients in processes of their own (and a service), or
    # the program on a desktop of its own (an X server, a window manager, the
    # service), takes three of the parallel slots, so a loaded machine does
    # not starve them.
    set(slots 1)
    if(base MATCHES "_e2e_test$" OR base MATCHES "^x11_desktop")
      set(slots 3)
    endif()
    # The time limit only ends a case that hangs: every wait of a case has its
    # own bound and says what it waited for. A case signing in more than once
    # under ThreadSanitizer on a busy machine of two cores takes minutes.
    gtest_discover_tests(${exe} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
      PROPERTIES TIMEOUT 300 PROCESSORS ${slots} ENVIRONMENT "CAMVALE_TEST=1")
  endforeach()
endfunction()

# camvale_test_paths(DIR): the test targets of DIR and the folders below it
# take their paths (the source and build folders', a program's, given as
# NAME="/some/path" definitions) from a small generated source of their own
# rather than from the compile line, so that a file's compile line and the
# headers it reads are the same in every checkout: a clean clone elsewhere on
# the machine then hits the compiler cache for every test file, and only the
# generated sources compile again. NAME stays a macro, now naming a constant
# character array (so `std::string(NAME) + "/x"` and `const char* p = NAME`
# read as before; adjacent string literals do not join it).
function(camvale_test_paths dir)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    camvale_test_paths(${sub})
  endforeach()
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(bindir DIRECTORY ${dir} PROPERTY BINARY_DIR)
  foreach(t ${targets})
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "INTERFACE_LIBRARY" OR type STREQUAL "UTILITY")
      continue()
    endif()
    get_target_property(defs ${t} COMPILE_DEFINITIONS)
    if(NOT defs)
      continue()
    endif()
    set(kept)
    set(decls)
    set(values)
    foreach(def ${defs})
      if(def MATCHES "^([A-Za-z_][A-Za-z0-9_]*)=(\"(.*/.*|\\$<.*)\")$")
        set(sym camvale_test_path_${t}_${CMAKE_MATCH_1})
        list(APPEND kept "${CMAKE_MATCH_1}=${sym}")
        string(APPEND decls "extern \"C\" const char ${sym}[];\n")
        string(APPEND values "extern \"C\" const char ${sym}[] = ${CMAKE_MATCH_2};\n")
      else()
        list(APPEND kept "${def}")
      endif()
    endforeach()
    if(NOT values)
      continue()
    endif()
    set(header ${bindir}/${t}_paths.h)
    file(WRITE ${header}.in "// The paths of ${t} (generated).\n#pragma once\n${decls}")
    configure_file(${header}.in ${header} COPYONLY)
    file(GENERATE OUTPUT ${bindir}/${t}_paths.cpp
         CONTENT "// The paths of ${t} (generated).\n#include \"${t}_paths.h\"\n${values}")
    set_property(TARGET ${t} PROPERTY COMPILE_DEFINITIONS "${kept}")
    target_sources(${t} PRIVATE ${bindir}/${t}_paths.cpp)
    target_compile_options(${t} PRIVATE -include ${header})
  endforeach()
endfunction()
