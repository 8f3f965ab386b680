# The same bytes from every build of a commit, whenever and wherever it is
# built (scripts/test-reproducible.sh checks it): the linker leaves the
# PE header's time stamp 0 instead of the time of the link, and the paths
# the compiler writes into the code (__FILE__, std::source_location) are
# relative to the source tree instead of naming the folder it was cloned to.
get_filename_component(replybot_source_dir "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
string(APPEND CMAKE_C_FLAGS_INIT " -ffile-prefix-map=${replybot_source_dir}/=")
string(APPEND CMAKE_CXX_FLAGS_INIT " -ffile-prefix-map=${replybot_source_dir}/=")
string(APPEND CMAKE_EXE_LINKER_FLAGS_INIT " -Wl,--no-insert-timestamp")
string(APPEND CMAKE_SHARED_LINKER_FLAGS_INIT " -Wl,--no-insert-timestamp")
