# The Windows facilities' own tests: files, the user's folders, the single instance. The file
# and instance programs start themselves again as children (a writer to kill, an instance to
# knock on), so they have a main of their own.
add_library(ostrin_windows_test_child STATIC windows/child.cpp)
target_include_directories(ostrin_windows_test_child PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(ostrin_windows_test_child PUBLIC ostrin_facility GTest::gtest shell32 advapi32)
ostrin_warnings(ostrin_windows_test_child)
set(facility_tests file_win_test folders_win_test single_instance_win_test)
foreach(name IN LISTS facility_tests)
  add_executable(${name} windows/${name}.cpp)
  target_link_libraries(${name} PRIVATE ostrin_windows_test_child)
  ostrin_warnings(${name})
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES LABELS unit TIMEOUT 300)
endforeach()
target_link_libraries(folders_win_test PRIVATE GTest::gtest_main)
