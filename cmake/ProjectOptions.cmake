# Warnings and sanitizers live on an interface target that our own targets
# link PRIVATE, so they never leak to consumers.
add_library(project_options INTERFACE)
target_compile_options(project_options INTERFACE -Wall -Wextra -Wpedantic)
# GCC 12's optimiser warns of an overlapping copy inside libstdc++ for
# `"literal" + std::string&&` (GCC bug 105329, a false positive, fixed in 13).
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  target_compile_options(project_options INTERFACE -Wno-restrict)
endif()

# The test command turns warnings into errors, so none can creep in.
option(REPLYBOT_WERROR "Treat warnings as errors" OFF)
if(REPLYBOT_WERROR)
  target_compile_options(project_options INTERFACE -Werror)
endif()

if(REPLYBOT_SANITIZE)
  set(sanitizer_flags -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_compile_options(project_options INTERFACE ${sanitizer_flags})
  target_link_options(project_options INTERFACE ${sanitizer_flags})
endif()

# ThreadSanitizer cannot share a build with AddressSanitizer: a build of its
# own (scripts/test-tsan.sh) runs the suites where threads meet.
option(REPLYBOT_TSAN "Build with ThreadSanitizer" OFF)
if(REPLYBOT_TSAN)
  if(REPLYBOT_SANITIZE)
    message(FATAL_ERROR "REPLYBOT_TSAN and REPLYBOT_SANITIZE exclude each other: use two build directories")
  endif()
  set(tsan_flags -fsanitize=thread -fno-omit-frame-pointer)
  # Asio's handler fences are std::atomic_thread_fence, which TSan does not
  # model and GCC warns of; a fence it does not see can only make it report
  # a race that is not there, never hide one.
  target_compile_options(project_options INTERFACE ${tsan_flags} -Wno-tsan)
  target_link_options(project_options INTERFACE ${tsan_flags})
endif()

# The bot's own narrow literals (console lines, reply texts) are system
# narrow text: on Windows that is the deployment's code page 950 (Big5), so
# the Windows build encodes them so, and a literal Big5 cannot hold is a
# build error. Elsewhere the system's narrow text is UTF-8, the source's own.
add_library(system_narrow_text INTERFACE)
if(WIN32)
  target_compile_options(system_narrow_text INTERFACE -finput-charset=UTF-8 -fexec-charset=BIG5)
endif()
