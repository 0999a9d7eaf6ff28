# One static library per unit, so a unit that does not compile yet only breaks
# what depends on it. A unit is the folder src/<unit>/ and its sources are its *.cpp;
# a unit with no sources yet is an interface library carrying its dependencies.
#   kv_unit(<name> LEVEL <n> [PROGRAM <executable>] DEPS <libraries>...)
# LEVEL is the unit's layer; scripts/check-levels reads it, with the kv_<unit>
# entries of DEPS, straight from these declarations and holds every #include to
# them. A PROGRAM unit builds that executable from its main.cpp and kv_<name> from
# the rest of its sources. With KAVLIN_UNITY (as scripts/test, scripts/demo
# and bench/build.sh configure it) a unit's library is compiled as one
# source: its files share headers that would otherwise be read and
# instantiated once per file, and names kept to one file must differ within
# the unit.
include(${CMAKE_CURRENT_LIST_DIR}/pch.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/link.cmake)
# GCC takes each file of a unity source for a header and warns where a type
# kept to the file (in an anonymous namespace) is a member of one that is not:
# true of a header, never of a source compiled once.
function(kv_unity target)
  set_target_properties(${target} PROPERTIES UNITY_BUILD ${KAVLIN_UNITY} UNITY_BUILD_BATCH_SIZE 0)
  if(KAVLIN_UNITY AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()

function(kv_unit name)
  cmake_parse_arguments(U "" "LEVEL;PROGRAM" "DEPS" ${ARGN})
  if(NOT U_LEVEL MATCHES "^[0-9]+$")
    message(FATAL_ERROR "kv_unit(${name}): LEVEL <n> is required (the unit's layer)")
  endif()
  file(GLOB srcs CONFIGURE_DEPENDS
       ${PROJECT_SOURCE_DIR}/src/${name}/*.cpp)
  if(U_PROGRAM)
    # The process entry (main.cpp) alone makes the executable; the unit's other
    # sources form kv_<name>, so tests can link the same code.
    set(entry ${PROJECT_SOURCE_DIR}/src/${name}/main.cpp)
    list(REMOVE_ITEM srcs ${entry})
    add_executable(${U_PROGRAM} ${entry})
    target_include_directories(${U_PROGRAM} PRIVATE ${PROJECT_SOURCE_DIR}/src)
    kv_unit_pch(${U_PROGRAM})
    if(srcs)
      add_library(kv_${name} STATIC ${srcs})
      kv_unity(kv_${name})
      target_include_directories(kv_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
      target_link_libraries(kv_${name} PUBLIC ${U_DEPS})
      target_link_libraries(${U_PROGRAM} PRIVATE kv_${name})
      kv_unit_pch(kv_${name})
    else()
      target_link_libraries(${U_PROGRAM} PRIVATE ${U_DEPS})
    endif()
  elseif(srcs)
    add_library(kv_${name} STATIC ${srcs})
    kv_unity(kv_${name})
    target_include_directories(kv_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(kv_${name} PUBLIC ${U_DEPS})
    kv_unit_pch(kv_${name})
  else()
    add_library(kv_${name} INTERFACE)
    target_include_directories(kv_${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(kv_${name} INTERFACE ${U_DEPS})
  endif()
endfunction()

# A GoogleTest executable; every test case becomes its own CTest test so the
# suite runs in parallel.
#   kv_test(<name> SOURCES <files> LIBS <libs> LABELS <labels> [FIXTURES <fixtures>]
#           [ENV <VAR=value>...] [TIMEOUT <s>] [PREFIX <test name prefix>] [RUN_SERIAL])
# Only a build with tests needs GoogleTest; these settings are for test code.
if(KAVLIN_TESTS)
  include(GoogleTest)
  find_package(GTest REQUIRED)
  # The compile flags of the test code, which its precompiled headers share.
  add_library(kv_test_flags INTERFACE)
  target_link_libraries(kv_test_flags INTERFACE GTest::gtest)
  if(KAVLIN_SANITIZE)
    # The code under test (the kv_* libraries) keeps both sanitizers; the test
    # code itself is compiled with ASan only. UBSan's checks in the long TEST
    # bodies made a test object 1.4 to 2.7 times as costly to compile while
    # checking little of our own code; the link still takes both runtimes.
    target_compile_options(kv_test_flags INTERFACE -fno-sanitize=undefined)
    # ASan still checks every access the test code makes, through a call to its
    # runtime instead of a check written out at each access, and leaves out the
    # poisoning of each block's locals at its end: together 7 to 24 % of a test
    # object's compile time, the tests' own code being the harness, not what
    # is under test.
    include(CheckCXXCompilerFlag)
    check_cxx_compiler_flag(--param=asan-instrumentation-with-call-threshold=0 KV_HAVE_ASAN_CALLS)
    if(KV_HAVE_ASAN_CALLS)
      target_compile_options(kv_test_flags INTERFACE --param=asan-instrumentation-with-call-threshold=0)
    endif()
    target_compile_options(kv_test_flags INTERFACE -fno-sanitize-address-use-after-scope)
  endif()
  # Test code keeps line tables only: a failing test's stack trace still names
  # files and lines, and full debug info of the long TEST bodies cost about a
  # seventh of their compile time. The libraries under test keep theirs.
  target_compile_options(kv_test_flags INTERFACE $<$<CONFIG:Debug>:-g1>)
  # Test executables are linked as fixed-position programs: a position-independent
  # one carries a dynamic relocation for each of the hundreds of thousands of
  # pointers ASan's metadata and the vtables leave in its data, which the linker
  # writes out and the loader applies again at each of CTest's many starts.
  include(CheckLinkerFlag)
  check_linker_flag(CXX -no-pie KV_HAVE_NO_PIE)
  if(KV_HAVE_NO_PIE)
    target_link_options(kv_test_flags INTERFACE -no-pie)
  endif()
endif()
# What test code is compiled and linked with, in an executable or shared.
function(kv_test_settings target)
  target_link_libraries(${target} PRIVATE ${ARGN} kv_test_flags GTest::gtest GTest::gmock GTest::gtest_main)
  kv_test_pch(${target} kv_test_flags)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(${target} PRIVATE
    KAVLIN_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    KAVLIN_BINARY_DIR="${PROJECT_BINARY_DIR}")
endfunction()

# Test code that two executables share, compiled once; each lists it in its
# SOURCES as $<TARGET_OBJECTS:<name>>.
#   kv_test_objects(<name> SOURCES <files> LIBS <libs>)
function(kv_test_objects name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} OBJECT ${T_SOURCES})
  kv_test_settings(${name} ${T_LIBS})
endfunction()

function(kv_test name)
  cmake_parse_arguments(T "RUN_SERIAL" "TIMEOUT;PREFIX" "SOURCES;LIBS;LABELS;FIXTURES;ENV" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  kv_test_settings(${name} ${T_LIBS})
  # With KAVLIN_UNITY the files of one test are compiled as one, as a unit's
  # are: GoogleTest, the helpers and the templates they share are then read
  # and instantiated once, not once a file (under half the time, summed), and
  # one executable is linked instead of several.
  list(FILTER T_SOURCES INCLUDE REGEX "\\.cpp$")
  list(LENGTH T_SOURCES n)
  if(n GREATER 1)
    kv_unity(${name})
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  # Test discovery flattens list-valued properties, so they are applied by a
  # second script that CTest includes after the discovered tests.
  set(props "LABELS [==[${T_LABELS}]==] TIMEOUT ${T_TIMEOUT}")
  if(T_FIXTURES)
    string(APPEND props " FIXTURES_REQUIRED [==[${T_FIXTURES}]==]")
  endif()
  if(T_ENV)
    string(APPEND props " ENVIRONMENT [==[${T_ENV}]==]")
  endif()
  if(T_RUN_SERIAL)
    string(APPEND props " RUN_SERIAL TRUE")
  endif()
  # PREFIX tells apart the tests of a second build of the same sources.
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES
                       TEST_PREFIX "${T_PREFIX}" TEST_LIST ${name}_TESTS)
  set(script ${CMAKE_CURRENT_BINARY_DIR}/${name}_properties.cmake)
  file(WRITE ${script}
       "foreach(t IN LISTS ${name}_TESTS)\n  set_tests_properties(\"\${t}\" PROPERTIES ${props})\nendforeach()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
endfunction()
