# Read by ctest after the unit tests' discovered list (the variable that
# gtest_discover_tests fills for dovrin_unit_tests): each joins the wine
# fixture, so none runs before the shared server is up or after it is gone.
if(dovrin_unit_tests_TESTS)
  set_tests_properties(${dovrin_unit_tests_TESTS} PROPERTIES FIXTURES_REQUIRED wine)
endif()
