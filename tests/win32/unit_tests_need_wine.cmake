# Read by ctest after the unit tests' discovered lists (the variables that
# gtest_discover_tests fills for each unit test binary): each joins the wine
# fixture, so none runs before the shared server is up or after it is gone.
foreach(list dovrin_unit_tests_TESTS dovrin_out_of_memory_tests_TESTS)
  if(${list})
    set_tests_properties(${${list}} PROPERTIES FIXTURES_REQUIRED wine)
  endif()
endforeach()
