# The Windows flavour's libraries, from the folders that scripts/windows_deps.sh fills and names:
# targets with the names the Linux flavours get from find_package.
set(OSTRIN_WINDOWS_HEADERS "" CACHE PATH "Header-only libraries' folder")
set(OSTRIN_WINDOWS_GTEST "" CACHE PATH "GoogleTest's install prefix")
set(OSTRIN_WINDOWS_SODIUM "" CACHE PATH "libsodium's install prefix")
foreach(dep OSTRIN_WINDOWS_HEADERS OSTRIN_WINDOWS_GTEST OSTRIN_WINDOWS_SODIUM)
  if(NOT EXISTS "${${dep}}/.done")
    message(FATAL_ERROR "${dep} names no library built by scripts/windows_deps.sh: '${${dep}}'")
  endif()
endforeach()
# System headers: their warnings are not ours.
add_library(ostrin_windows_headers INTERFACE)
target_include_directories(ostrin_windows_headers SYSTEM INTERFACE ${OSTRIN_WINDOWS_HEADERS}/include)

add_library(Boost::headers ALIAS ostrin_windows_headers)
# Asio's sockets and its random numbers.
target_link_libraries(ostrin_windows_headers INTERFACE ws2_32 mswsock bcrypt)
target_compile_definitions(ostrin_windows_headers INTERFACE _WIN32_WINNT=0x0A00 WIN32_LEAN_AND_MEAN
                           NOMINMAX)
# Boost.URL has no Windows build on the machine: its sources compile in one unit here.
file(WRITE ${PROJECT_BINARY_DIR}/generated/boost_url.cpp "#include <boost/url/src.hpp>\n")
add_library(ostrin_boost_url STATIC ${PROJECT_BINARY_DIR}/generated/boost_url.cpp)
target_link_libraries(ostrin_boost_url PUBLIC ostrin_windows_headers)
add_library(Boost::url ALIAS ostrin_boost_url)

add_library(ostrin_windows_fmt INTERFACE)
target_link_libraries(ostrin_windows_fmt INTERFACE ostrin_windows_headers)
target_compile_definitions(ostrin_windows_fmt INTERFACE FMT_HEADER_ONLY)
add_library(fmt::fmt ALIAS ostrin_windows_fmt)
add_library(nlohmann_json::nlohmann_json ALIAS ostrin_windows_headers)

add_library(ostrin_windows_sodium STATIC IMPORTED)
set_target_properties(ostrin_windows_sodium PROPERTIES
  IMPORTED_LOCATION ${OSTRIN_WINDOWS_SODIUM}/lib/libsodium.a
  INTERFACE_INCLUDE_DIRECTORIES ${OSTRIN_WINDOWS_SODIUM}/include)
# Declares libsodium's functions for static linking. Everywhere: a precompiled header is shared
# only between targets with the same predefined macros.
add_compile_definitions(SODIUM_STATIC)

set(GTest_DIR ${OSTRIN_WINDOWS_GTEST}/lib/cmake/GTest CACHE PATH "" FORCE)
