# Every third-party library the program, the tests and the benchmarks use.
find_package(Threads REQUIRED)
find_package(Boost 1.81 CONFIG REQUIRED COMPONENTS json url)
find_package(gRPC 1.51 CONFIG REQUIRED)
find_package(yaml-cpp 0.7 CONFIG REQUIRED)
find_package(tomlplusplus 3 CONFIG REQUIRED)
find_package(spdlog 1.10 CONFIG REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(CURL REQUIRED)
find_package(ZLIB REQUIRED)
find_package(zstd CONFIG REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlidec libbrotlienc)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
# jemalloc, for the programs that allocate per request or per message; sanitizer builds keep the
# sanitizer's allocator. Linked with quennet_allocate_with_jemalloc(target).
if(NOT QUENNET_SANITIZE)
  pkg_check_modules(JEMALLOC IMPORTED_TARGET GLOBAL jemalloc)
endif()
function(quennet_allocate_with_jemalloc target)
  if(TARGET PkgConfig::JEMALLOC)
    target_link_libraries(${target} PRIVATE PkgConfig::JEMALLOC)
  endif()
endfunction()

# Boost.Asio and Beast are header-only; keep their settings in one place.
add_library(quennet_boost INTERFACE)
target_link_libraries(quennet_boost INTERFACE Boost::headers Threads::Threads)
# Beast's string_view is Boost's own, convertible to and from std::string_view; Beast no longer
# reads a setting for it and only warns when one is given.
target_compile_definitions(quennet_boost INTERFACE
  BOOST_ASIO_NO_DEPRECATED
)
# g++ 12 reports a false mismatched new/delete on Asio coroutine frames (allocated through Asio's
# recycling allocator, freed by the frame's own operator delete). Only code that uses Asio turns
# the check off; everything else keeps it.
target_compile_options(quennet_boost INTERFACE -Wno-mismatched-new-delete)

if(QUENNET_TESTS)
  find_package(GTest CONFIG REQUIRED)
  find_package(Protobuf 3.21 REQUIRED)
  include(GoogleTest)
endif()
if(QUENNET_BENCH)
  find_package(benchmark CONFIG REQUIRED)
endif()
