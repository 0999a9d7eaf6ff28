# Linking. A test executable takes in the libraries it tests with ASan's
# instrumentation and debug info, tens of megabytes each; with the default
# linker (bfd) a link took as long as a heavy compile. lld links the same
# objects in about a third of the time bfd takes, gold in three fifths; the
# first of them the toolchain has is used, else the default linker stays.
# Link-time optimisation with GCC needs its linker plugin, which lld cannot
# load; gold and the default linker can.
include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=lld KV_HAVE_LLD)
check_linker_flag(CXX -fuse-ld=gold KV_HAVE_GOLD)
set(KV_LTO_GCC OFF)
if(CMAKE_INTERPROCEDURAL_OPTIMIZATION AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(KV_LTO_GCC ON)
endif()
if(KV_HAVE_LLD AND NOT KV_LTO_GCC)
  add_link_options(-fuse-ld=lld)
elseif(KV_HAVE_GOLD)
  add_link_options(-fuse-ld=gold)
endif()
