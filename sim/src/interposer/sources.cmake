# The interposer: the C library entry points the host uses, preloaded in front of libc.
target_sources(zel_sim PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/interpose.cpp)
