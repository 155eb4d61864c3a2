# The Windows flavour's tests, run under Wine: the Linux suites that build for Windows, and
# Windows' own programs for its facilities. Every other Linux test is listed with its reason in
# windows_left_out.txt, which the test run prints.

# The test support that holds on Windows: temporary folders, files, the process-wide log, the
# headless host, the recorded page, the process marker, loopback ports.
add_library(ostrin_windows_test_support STATIC support/test_main.cpp support/support.cpp
            support/fake_host.cpp support/recorded_page.cpp support/processes_win.cpp
            support/win.cpp)
target_include_directories(ostrin_windows_test_support PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(ostrin_windows_test_support PUBLIC ostrin_core GTest::gtest GTest::gmock
                      ws2_32)
ostrin_warnings(ostrin_windows_test_support)
# A service's stand-in: the tests' own child program, reading its input.
target_compile_definitions(ostrin_windows_test_support PRIVATE
                           OSTRIN_TEST_CHILD="Z:$<TARGET_FILE:test_child>")  # Wine's Z: is /
add_dependencies(ostrin_windows_test_support test_child)

# windows_suites(<program> <support library> <sources...>): Linux suites (*_test.cpp) built
# here as one program like their Linux one; the program and its suites count as built.
set(OSTRIN_WINDOWS_TESTS)
function(windows_suites program support)
  add_executable(${program} ${ARGN})
  target_link_libraries(${program} PRIVATE ${support})
  ostrin_warnings(${program})
  ostrin_unity_build(${program})
  set(built ${OSTRIN_WINDOWS_TESTS} ${program})
  foreach(source IN LISTS ARGN)
    if(source MATCHES "_test\\.cpp$")
      get_filename_component(name ${source} NAME_WE)
      list(APPEND built ${name})
    endif()
  endforeach()
  set(OSTRIN_WINDOWS_TESTS ${built} PARENT_SCOPE)
endfunction()

windows_suites(core_tests ostrin_windows_test_support unit/version_test.cpp unit/text_test.cpp
  unit/state_test.cpp unit/shell_config_test.cpp unit/log_test.cpp unit/progress_test.cpp
  unit/runtime_test.cpp integration/log_state_concurrency_test.cpp unit/splash_test.cpp
  unit/window_test.cpp)
# Cases that check POSIX's own texts and list separators, a path through a file that Windows
# reports as missing, or a symbolic link (windows_left_out.txt says which).
set(posix_cases StateFileTest.UncreatableFolderIsUnwritable
    ShellConfigTest.FailuresThatStopTheStart Rotation.FailedRenameLosesTheLineThenAppendsWithoutCheck
    LogInstall.FailuresAreReportedOnStandardError PlatformEnvChanges.RemovesSetsAndBuildsPath
    PlatformEnvChanges.PutsADirectoryFirstOnPath DownloadName.ALinkThatPointsNowhereTakesItsName)
list(JOIN posix_cases ":" posix_cases)
add_test(NAME core_tests COMMAND core_tests --gtest_filter=-${posix_cases})
set_tests_properties(core_tests PROPERTIES LABELS unit TIMEOUT 300)
# The fake Platform, a program of the target.
add_executable(fake_cirrix windows/fake_cirrix.cpp)
target_link_libraries(fake_cirrix PRIVATE ostrin_facility)
ostrin_warnings(fake_cirrix)
# The Linux Platform suites that build here, against the fake Platform program and the
# fixture's distribution server, installs run by the stand-in PowerShell. Windows runs children
# without a job helper.
windows_suites(platform_tests ostrin_windows_test_dist integration/install_test.cpp
  integration/serve_test.cpp integration/platform_ready_test.cpp support/fake_platform.cpp
  support/platform.cpp)
# A script's environment and permission bits read by sh (install_win_test reads them on
# Windows), links, and a chunked body cut short, which Wine's WinHTTP reports as complete.
set(platform_wine_cases Install.ScriptSeesItsVariablesAndTheShellsFolderFirstOnPath
    Install.WhatLiesAtTheScriptsNameIsReplacedNotFollowed
    InstallCut.ScriptInChunksCutShortIsAnInterruptedDownload)
list(JOIN platform_wine_cases ":" platform_wine_cases)
set(platform_tests_left_out --gtest_filter=-${platform_wine_cases})
target_compile_definitions(platform_tests PRIVATE OSTRIN_JOB_HELPER=""
  OSTRIN_FAKE_CIRRIX="Z:$<TARGET_FILE:fake_cirrix>"  # Wine's Z: is /
  OSTRIN_STAND_IN_POWERSHELL="Z:$<TARGET_FILE:stand_in_powershell>")
add_dependencies(platform_tests fake_cirrix stand_in_powershell)
# Real minisign signatures, made here, verified with the cross-built libsodium.
include(windows/minisign_fixtures.cmake)
add_executable(minisign_signed_test windows/minisign_signed_test.cpp)
target_include_directories(minisign_signed_test PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/generated)
target_link_libraries(minisign_signed_test PRIVATE ostrin_facility GTest::gtest_main)
ostrin_warnings(minisign_signed_test)
add_test(NAME minisign_signed_test COMMAND minisign_signed_test)
set_tests_properties(minisign_signed_test PROPERTIES LABELS unit TIMEOUT 300)
# The process facility against real children: a small program of the tests' own.
add_executable(test_child windows/test_child.cpp)
target_link_libraries(test_child PRIVATE shell32)
ostrin_warnings(test_child)
add_executable(process_win_test windows/process_win_test.cpp)
target_link_libraries(process_win_test PRIVATE ostrin_core GTest::gtest shell32)
add_dependencies(process_win_test test_child)
ostrin_warnings(process_win_test)
add_test(NAME process_win_test COMMAND process_win_test)
set_tests_properties(process_win_test PROPERTIES LABELS integration TIMEOUT 300)
include(windows/facility_tests.cmake)
# WinHTTP against the distribution servers, which the fixture runs natively beside Wine.
set(dist_servers ${CMAKE_CURRENT_BINARY_DIR}/dist_servers)
foreach(step start stop)
  add_test(NAME http_win_servers_${step} COMMAND bash
    ${CMAKE_CURRENT_SOURCE_DIR}/windows/dist_servers.sh ${step} ${dist_servers})
endforeach()
# The trusted server's certificate in the prefix's ROOT store, by a program of its own.
add_executable(trust_certificate windows/trust_certificate.cpp)
target_link_libraries(trust_certificate PRIVATE ostrin_facility crypt32)
ostrin_warnings(trust_certificate)
foreach(step add remove)
  add_test(NAME http_win_trust_${step} COMMAND trust_certificate ${step}
    Z:${dist_servers}/trusted.pem)  # Wine's drive Z: is /
endforeach()
set_tests_properties(http_win_servers_start http_win_trust_add PROPERTIES
                     FIXTURES_SETUP http_win_servers)
set_tests_properties(http_win_trust_add PROPERTIES DEPENDS http_win_servers_start)
set_tests_properties(http_win_servers_stop http_win_trust_remove PROPERTIES
                     FIXTURES_CLEANUP http_win_servers)
add_library(ostrin_windows_dist_fixture STATIC windows/dist_fixture.cpp)
target_include_directories(ostrin_windows_dist_fixture PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_compile_definitions(ostrin_windows_dist_fixture PRIVATE
                           OSTRIN_DIST_SERVERS_DIR="${dist_servers}")
target_link_libraries(ostrin_windows_dist_fixture PUBLIC nlohmann_json::nlohmann_json
                      fmt::fmt)
ostrin_warnings(ostrin_windows_dist_fixture)
add_executable(http_win_test windows/http_win_test.cpp)
target_link_libraries(http_win_test PRIVATE ostrin_windows_dist_fixture ostrin_facility
                      GTest::gtest_main)
ostrin_warnings(http_win_test)
# The install runner with a stand-in PowerShell under a SystemRoot of the test's own.
add_executable(stand_in_powershell windows/stand_in_powershell.cpp)
target_link_libraries(stand_in_powershell PRIVATE ostrin_facility shell32)
ostrin_warnings(stand_in_powershell)
add_executable(install_win_test windows/install_win_test.cpp)
target_link_libraries(install_win_test PRIVATE ostrin_windows_test_dist)
add_dependencies(install_win_test stand_in_powershell)
ostrin_warnings(install_win_test)
# The signed distribution's suites: minisign run as a Unix program from Wine, the fixture's
# server in place of one per test process.
add_library(ostrin_windows_test_dist STATIC support/dist.cpp support/dist_win.cpp)
target_link_libraries(ostrin_windows_test_dist PUBLIC ostrin_windows_test_support
                      ostrin_windows_dist_fixture)
ostrin_warnings(ostrin_windows_test_dist)
windows_suites(dist_tests ostrin_windows_test_dist unit/minisign_test.cpp
  unit/updater_feed_test.cpp)
foreach(name http_win_test install_win_test dist_tests platform_tests)
  add_test(NAME ${name} COMMAND ${name} ${${name}_left_out})
  # All use the trusted server, whose files a reset removes.
  set_tests_properties(${name} PROPERTIES LABELS unit TIMEOUT 300
                       FIXTURES_REQUIRED http_win_servers RESOURCE_LOCK dist_servers)
endforeach()
# The install layout and the updater's settings on real folders; the layouts the user may not
# write are made natively, with their Unix permission bits.
set(locked_layouts ${CMAKE_CURRENT_BINARY_DIR}/locked_layouts)
foreach(step start stop)
  add_test(NAME self_install_win_locked_${step} COMMAND bash
    ${CMAKE_CURRENT_SOURCE_DIR}/windows/locked_layouts.sh ${step} ${locked_layouts})
endforeach()
set_tests_properties(self_install_win_locked_start PROPERTIES FIXTURES_SETUP locked_layouts)
set_tests_properties(self_install_win_locked_stop PROPERTIES FIXTURES_CLEANUP locked_layouts)
add_executable(self_install_win_test windows/self_install_win_test.cpp)
target_include_directories(self_install_win_test PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/generated)
target_compile_definitions(self_install_win_test PRIVATE
                           OSTRIN_LOCKED_LAYOUTS_DIR="${locked_layouts}")
target_link_libraries(self_install_win_test PRIVATE ostrin_facility GTest::gtest_main crypt32)
ostrin_warnings(self_install_win_test)
add_test(NAME self_install_win_test COMMAND self_install_win_test)
set_tests_properties(self_install_win_test PROPERTIES LABELS integration TIMEOUT 300
                     FIXTURES_REQUIRED locked_layouts)
# The startup sequence, the quit guard and the page's commands: a headless shell against the
# fake Platform and the fixture's distribution server.
windows_suites(shell_tests ostrin_windows_test_dist integration/commands_test.cpp
  integration/startup_test.cpp integration/quit_test.cpp integration/update_test.cpp
  support/shell_fixture.cpp support/shell_release.cpp support/shell_release_win.cpp
  support/health_server.cpp support/fake_platform.cpp support/platform.cpp)
target_compile_definitions(shell_tests PRIVATE OSTRIN_JOB_HELPER=""
  OSTRIN_FAKE_CIRRIX="Z:$<TARGET_FILE:fake_cirrix>"  # Wine's Z: is /
  OSTRIN_STAND_IN_POWERSHELL="Z:$<TARGET_FILE:stand_in_powershell>")
add_dependencies(shell_tests fake_cirrix stand_in_powershell)
# Installing an update needs the release's installer, which this build does not make (nor
# unpacks a package). Wine's WinHTTP reports a chunked body cut short as complete.
set(shell_wine_cases StartupUpdates.RequiredUpdateDownloadsWithRowsInstallsAndRestarts
    Update.AcceptedUpdateStopsTheServiceInstallsAndRestarts
    Update.ReleaseThatNeverShowedItsWindowIsGivenUpAndNotOfferedAgain
    Update.RunningTurnIsWaitedForThenInstalledWithoutAskingAgain
    Update.FailedInstallReopensAndStartsTheServiceAgain
    FailedDownloads.PackageCutShortInChunksLeavesTheServiceRunning)
list(JOIN shell_wine_cases ":" shell_wine_cases)
add_test(NAME shell_tests COMMAND shell_tests --gtest_filter=-${shell_wine_cases})
set_tests_properties(shell_tests PROPERTIES LABELS integration TIMEOUT 300
                     FIXTURES_REQUIRED http_win_servers RESOURCE_LOCK dist_servers)
# Nothing is left out silently: each Linux test program, and each suite of the programs that
# gather several, is either built here or listed with a reason.
set(left_out_file ${CMAKE_CURRENT_SOURCE_DIR}/windows_left_out.txt)
set(linux_list_file ${CMAKE_CURRENT_SOURCE_DIR}/CMakeLists.txt)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${left_out_file}
             ${linux_list_file} ${CMAKE_CURRENT_LIST_FILE})
file(STRINGS ${left_out_file} left_out REGEX "^[a-z0-9_]+:")
list(TRANSFORM left_out REPLACE ":.*$" "")
file(READ ${linux_list_file} this_file)
string(REGEX MATCHALL "(ostrin_test|add_test)\\((NAME )?[a-z0-9_]+[ \n]" programs "${this_file}")
string(REGEX MATCHALL "(unit|integration)/[a-z0-9_]+_test\\.cpp" suites "${this_file}")
set(linux_tests ${programs} ${suites})
list(TRANSFORM linux_tests REPLACE "^.*[( /]([a-z0-9_]+)(\\.cpp|[ \n])$" "\\1")
foreach(name IN LISTS linux_tests)
  if(NOT name IN_LIST OSTRIN_WINDOWS_TESTS AND NOT name IN_LIST left_out)
    message(FATAL_ERROR "${name} is neither built for Windows nor listed in ${left_out_file}")
  endif()
endforeach()
configure_file(${left_out_file} ${CMAKE_BINARY_DIR}/windows_left_out.txt COPYONLY)
