# The POSIX platform layer. Each call that not every POSIX system has is
# tested for here; DOVRIN_POSIX_BASELINE turns all of them off, so the
# fallbacks are built and tested on a system that has them all.
option(DOVRIN_POSIX_BASELINE "Build the POSIX layer with no optional calls (pipe2, F_SETPIPE_SZ, SCHED_IDLE, addclosefrom, addfchdir, O_PATH, renameat2, O_TMPFILE)" OFF)
# The close-from call alone off: the child then gets only what is
# close-on-exec kept from it, so a descriptor of ours that is not shows.
option(DOVRIN_POSIX_WITHOUT_CLOSEFROM "Build the POSIX layer without posix_spawn_file_actions_addclosefrom_np alone" OFF)

include(CheckSymbolExists)
set(CMAKE_REQUIRED_DEFINITIONS -D_GNU_SOURCE)
set(dovrin_posix_features)
if(NOT DOVRIN_POSIX_BASELINE)
  check_symbol_exists(posix_spawn_file_actions_addclosefrom_np spawn.h DOVRIN_HAVE_ADDCLOSEFROM)
  if(DOVRIN_POSIX_WITHOUT_CLOSEFROM)
    set(DOVRIN_HAVE_ADDCLOSEFROM OFF)
  endif()
  check_symbol_exists(posix_spawn_file_actions_addfchdir_np spawn.h DOVRIN_HAVE_ADDFCHDIR)
  check_symbol_exists(pipe2 unistd.h DOVRIN_HAVE_PIPE2)
  check_symbol_exists(F_SETPIPE_SZ fcntl.h DOVRIN_HAVE_SETPIPE_SZ)
  check_symbol_exists(SCHED_IDLE sched.h DOVRIN_HAVE_SCHED_IDLE)
  check_symbol_exists(O_PATH fcntl.h DOVRIN_HAVE_O_PATH)
  check_symbol_exists(renameat2 stdio.h DOVRIN_HAVE_RENAMEAT2)
  check_symbol_exists(O_TMPFILE fcntl.h DOVRIN_HAVE_O_TMPFILE)
  foreach(feature ADDCLOSEFROM ADDFCHDIR PIPE2 SETPIPE_SZ SCHED_IDLE O_PATH RENAMEAT2 O_TMPFILE)
    if(DOVRIN_HAVE_${feature})
      list(APPEND dovrin_posix_features DOVRIN_HAVE_${feature}=1)
    endif()
  endforeach()
endif()
message(STATUS "dovrin POSIX layer uses: ${dovrin_posix_features}")

find_package(Threads REQUIRED)
# One file per section of the layer's interface (the headers in
# src/platform), and the end-request record every layer shares.
add_library(dovrin_platform STATIC
  ${CMAKE_CURRENT_LIST_DIR}/../end_requests.cc
  ${CMAKE_CURRENT_LIST_DIR}/process.cc
  ${CMAKE_CURRENT_LIST_DIR}/streams.cc
  ${CMAKE_CURRENT_LIST_DIR}/programs.cc
  ${CMAKE_CURRENT_LIST_DIR}/files.cc
  ${CMAKE_CURRENT_LIST_DIR}/queue_files.cc
  ${CMAKE_CURRENT_LIST_DIR}/clock.cc)
target_include_directories(dovrin_platform PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_compile_definitions(dovrin_platform PRIVATE _GNU_SOURCE ${dovrin_posix_features})
target_link_libraries(dovrin_platform PUBLIC Threads::Threads)

# The real pause, kept apart so the test build can take the instant one.
add_library(dovrin_pause_real OBJECT ${CMAKE_CURRENT_LIST_DIR}/pause.cc)
target_include_directories(dovrin_pause_real PRIVATE ${PROJECT_SOURCE_DIR}/src)
target_compile_definitions(dovrin_pause_real PRIVATE _GNU_SOURCE ${dovrin_posix_features})
target_link_libraries(dovrin_pause_real PUBLIC Threads::Threads)
