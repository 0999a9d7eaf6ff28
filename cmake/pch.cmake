# Precompiled headers. Under the Debug+sanitizer flags of the test build a
# unit that includes Boost.Asio spends several seconds parsing it, and every
# test spends one or two on GoogleTest; each header set below is parsed once
# per build and loaded by the units that use it.
#   cmake/pch/runtime.h       library sources that reach Asio
#   cmake/pch/test.h          test sources
#   cmake/pch/test_runtime.h  test sources that reach Asio
# A precompiled header is only valid for the flags it was built with, so each
# set is built by a host target carrying exactly the flags of the targets that
# reuse it: the libraries keep both sanitizers, the test code has ASan alone.
# Loading Asio costs a unit that does not use it about as much as the standard
# headers save it, so such a source skips the runtime header. Whether a source
# reaches Asio only decides speed, never what is built: every source still
# includes what it uses (-DCMAKE_DISABLE_PRECOMPILE_HEADERS=ON builds without).

# Sets <out> to whether <file> includes <boost/asio/...>, itself or through the
# project's own headers (looked up beside it, in src/ and in tests/).
function(kv_reaches_asio file out)
  get_property(known GLOBAL PROPERTY "kv_asio:${file}" SET)
  if(known)
    get_property(r GLOBAL PROPERTY "kv_asio:${file}")
    set(${out} ${r} PARENT_SCOPE)
    return()
  endif()
  set_property(GLOBAL PROPERTY "kv_asio:${file}" OFF)  # for include cycles
  get_filename_component(dir ${file} DIRECTORY)
  file(STRINGS ${file} lines REGEX "^[ \t]*#[ \t]*include")
  set(r OFF)
  foreach(line IN LISTS lines)
    if(line MATCHES "<boost/asio")
      set(r ON)
    elseif(line MATCHES "\"([^\"]+)\"")
      foreach(base ${dir} ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
        if(EXISTS ${base}/${CMAKE_MATCH_1})
          kv_reaches_asio(${base}/${CMAKE_MATCH_1} r)
          break()
        endif()
      endforeach()
    endif()
    if(r)
      break()
    endif()
  endforeach()
  set_property(GLOBAL PROPERTY "kv_asio:${file}" ${r})
  set(${out} ${r} PARENT_SCOPE)
endfunction()

# Gives <target> the precompiled header of <host_asio> when one of its sources
# reaches Asio; its other sources then go without. Otherwise the target takes
# that of the ALL host, if given, for all its sources.
#   kv_reuse_pch(<target> <host_asio> [ALL <host>])
function(kv_reuse_pch target host_asio)
  cmake_parse_arguments(P "" "ALL" "" ${ARGN})
  get_target_property(srcs ${target} SOURCES)
  get_target_property(src_dir ${target} SOURCE_DIR)
  # Only the target's own files count; another target's objects are no source.
  set(with_asio "")
  set(without_asio "")
  foreach(src IN LISTS srcs)
    if(NOT src MATCHES "\\.cpp$")
      continue()
    endif()
    get_filename_component(path ${src} ABSOLUTE BASE_DIR ${src_dir})
    kv_reaches_asio(${path} asio)
    if(asio)
      list(APPEND with_asio ${src})
    else()
      list(APPEND without_asio ${src})
    endif()
  endforeach()
  if(with_asio)
    target_precompile_headers(${target} REUSE_FROM ${host_asio})
    if(without_asio)
      set_source_files_properties(${without_asio} TARGET_DIRECTORY ${target} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
    endif()
  elseif(P_ALL AND without_asio)
    target_precompile_headers(${target} REUSE_FROM ${P_ALL})
  endif()
endfunction()

# A host: an object library whose one source is the precompiled header's own.
function(kv_pch_host name header)
  set(stub ${CMAKE_CURRENT_BINARY_DIR}/${name}.cpp)
  if(NOT EXISTS ${stub})
    file(WRITE ${stub} "// The precompiled header's host; it compiles nothing of its own.\n")
  endif()
  add_library(${name} OBJECT ${stub})
  target_precompile_headers(${name} PRIVATE ${PROJECT_SOURCE_DIR}/cmake/pch/${header})
  target_link_libraries(${name} PRIVATE ${ARGN})
endfunction()

# For a kv_unit library.
function(kv_unit_pch target)
  if(NOT TARGET kv_pch_runtime)
    kv_pch_host(kv_pch_runtime runtime.h kv_asio)
  endif()
  kv_reuse_pch(${target} kv_pch_runtime)
endfunction()

# For a kv_test executable; <flags> is the interface target with the tests'
# own compile flags.
function(kv_test_pch target flags)
  if(NOT TARGET kvtest_pch)
    kv_pch_host(kvtest_pch test.h ${flags})
    kv_pch_host(kvtest_pch_runtime test_runtime.h ${flags} kv_asio)
  endif()
  kv_reuse_pch(${target} kvtest_pch_runtime ALL kvtest_pch)
endfunction()

# ccache leaves a unit that loads a precompiled header uncached unless told
# that the macros a header was built with and the time macros do not change
# its output: CMake rebuilds each header when its flags change, and no source
# of ours uses __DATE__ or __TIME__.
if(CMAKE_CXX_COMPILER_LAUNCHER MATCHES "ccache" AND NOT CMAKE_DISABLE_PRECOMPILE_HEADERS)
  set(CMAKE_CXX_COMPILER_LAUNCHER
      ${CMAKE_COMMAND} -E env CCACHE_SLOPPINESS=pch_defines,time_macros ${CMAKE_CXX_COMPILER_LAUNCHER})
endif()
