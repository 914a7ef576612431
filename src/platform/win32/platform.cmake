# The Win32 platform layer, for a build with CMAKE_SYSTEM_NAME Windows (see
# cmake/mingw-w64.cmake). The ANSI ("A") calls throughout: bytes of the
# batch and of the environment pass as bytes; see code_page.h for how
# an address that the code page cannot carry is refused.
add_library(dovrin_platform STATIC
  ${CMAKE_CURRENT_LIST_DIR}/../end_requests.cc
  ${CMAKE_CURRENT_LIST_DIR}/process.cc
  ${CMAKE_CURRENT_LIST_DIR}/streams.cc
  ${CMAKE_CURRENT_LIST_DIR}/programs.cc
  ${CMAKE_CURRENT_LIST_DIR}/files.cc
  ${CMAKE_CURRENT_LIST_DIR}/queue_files.cc
  ${CMAKE_CURRENT_LIST_DIR}/clock.cc
  ${CMAKE_CURRENT_LIST_DIR}/code_page.cc
  ${CMAKE_CURRENT_LIST_DIR}/command_line.cc
  ${CMAKE_CURRENT_LIST_DIR}/directory_access.cc)
target_include_directories(dovrin_platform PUBLIC ${PROJECT_SOURCE_DIR}/src)
# Windows 7 is the oldest system with every call used here.
target_compile_definitions(dovrin_platform PUBLIC WIN32_LEAN_AND_MEAN NOMINMAX
                           _WIN32_WINNT=0x0601)
target_link_libraries(dovrin_platform PUBLIC advapi32)

# The real pause, kept apart so the test build can take the instant one.
add_library(dovrin_pause_real OBJECT ${CMAKE_CURRENT_LIST_DIR}/pause.cc)
target_include_directories(dovrin_pause_real PRIVATE ${PROJECT_SOURCE_DIR}/src)
target_compile_definitions(dovrin_pause_real PRIVATE WIN32_LEAN_AND_MEAN NOMINMAX
                           _WIN32_WINNT=0x0601)
