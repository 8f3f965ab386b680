# Asio, standalone and header-only (Debian libasio-dev), as one target every
# networking part links. Debian has no MinGW build of it; the headers are the
# same, so the Windows cross build gets exactly those headers, without the
# rest of the host's /usr/include, and Winsock underneath.
add_library(asio_headers INTERFACE)
target_compile_definitions(asio_headers INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
if(WIN32)
  find_path(ASIO_HOST_INCLUDE_DIR asio.hpp PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH NO_DEFAULT_PATH REQUIRED)
  set(asio_include ${CMAKE_BINARY_DIR}/asio-include)
  file(MAKE_DIRECTORY ${asio_include})
  file(CREATE_LINK ${ASIO_HOST_INCLUDE_DIR}/asio ${asio_include}/asio SYMBOLIC)
  file(CREATE_LINK ${ASIO_HOST_INCLUDE_DIR}/asio.hpp ${asio_include}/asio.hpp SYMBOLIC)
  target_include_directories(asio_headers SYSTEM INTERFACE ${asio_include})
  # Windows 7 and later.
  target_compile_definitions(asio_headers INTERFACE _WIN32_WINNT=0x0601)
  target_link_libraries(asio_headers INTERFACE ws2_32 mswsock)
else()
  find_path(ASIO_INCLUDE_DIR asio.hpp REQUIRED)
endif()
