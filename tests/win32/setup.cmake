# What the tests need when dovrin is cross-built for Windows: GoogleTest
# built from Debian's sources with the cross compiler (no Windows package
# of it exists, and nothing is downloaded), and every test program run
# under wine with this build's own prefix.
#
# Included by tests/CMakeLists.txt before any test target is made, so the
# emulator below is the one each target, and gtest's discovery at build
# time, starts its program through.

# Warnings as errors are ours, not GoogleTest's: its sources are built with
# the options they come with.
get_directory_property(dovrin_saved_compile_options COMPILE_OPTIONS)
set_directory_properties(PROPERTIES COMPILE_OPTIONS "")
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
set_directory_properties(PROPERTIES COMPILE_OPTIONS "${dovrin_saved_compile_options}")
# GoogleTest names its targets GTest::gtest, GTest::gtest_main and the
# gmock ones itself, as find_package(GTest) would.

# wine with this build's prefix, never the user's own, and with the
# debugger off: with winedbg enabled a test that crashes exits 0.
if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
  message(FATAL_ERROR "the Windows tests run under wine: set CMAKE_CROSSCOMPILING_EMULATOR (cmake/mingw-w64.cmake does)")
endif()
find_program(DOVRIN_WINESERVER wineserver PATHS /usr/lib/wine REQUIRED)
set(DOVRIN_WINE_DIR ${CMAKE_BINARY_DIR}/wine)
set(DOVRIN_WINEPREFIX ${DOVRIN_WINE_DIR}/prefix)
set(DOVRIN_WINE_DRIVE_D ${DOVRIN_WINE_DIR}/drive_d)
set(DOVRIN_WINE_LOADER ${CMAKE_CROSSCOMPILING_EMULATOR})
configure_file(${CMAKE_CURRENT_LIST_DIR}/wine_run.sh.in ${DOVRIN_WINE_DIR}/run @ONLY
               FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                WORLD_READ WORLD_EXECUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR ${DOVRIN_WINE_DIR}/run)
