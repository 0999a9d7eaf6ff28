# Linking. A test executable takes in the libraries it tests with ASan's
# instrumentation and debug info, tens of megabytes each; with the default
# linker (bfd) a link took as long as a heavy compile. lld links the same
# objects in about a third of the time bfd takes, gold in three fifths; the
# first of them the toolchain has is used, else the default linker stays.
include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=lld KV_HAVE_LLD)
check_linker_flag(CXX -fuse-ld=gold KV_HAVE_GOLD)
if(KV_HAVE_LLD)
  add_link_options(-fuse-ld=lld)
elseif(KV_HAVE_GOLD)
  add_link_options(-fuse-ld=gold)
endif()
