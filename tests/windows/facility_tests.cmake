# The Windows facilities' own tests: files, the user's folders, the single instance. Each program
# starts itself again as a child (a writer to kill, an instance to knock on).
add_library(ostrin_windows_test_child STATIC windows/child.cpp)
target_include_directories(ostrin_windows_test_child PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(ostrin_windows_test_child PUBLIC ostrin_facility GTest::gtest shell32 advapi32)
ostrin_warnings(ostrin_windows_test_child)
foreach(name IN ITEMS file_win_test)
  add_executable(${name} windows/${name}.cpp)
  target_link_libraries(${name} PRIVATE ostrin_windows_test_child)
  ostrin_warnings(${name})
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES LABELS unit TIMEOUT 300)
endforeach()
list(APPEND OSTRIN_WINDOWS_ONLY_TESTS file_win_test)
