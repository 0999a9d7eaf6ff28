# Linking. A test executable takes in the libraries it tests with ASan's
# instrumentation and full debug info, tens of megabytes each; with the default
# linker (bfd) a link took as long as a heavy compile. gold links the same
# objects in about half the time; where the toolchain has no gold the default
# linker stays.
include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=gold KV_HAVE_GOLD)
if(KV_HAVE_GOLD)
  add_link_options(-fuse-ld=gold)
endif()
