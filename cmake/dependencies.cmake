find_package(Threads REQUIRED)
find_package(Boost 1.81.0 EXACT REQUIRED CONFIG)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)

# Boost headers are used by many translation units: precompile the heavy ones once.
add_library(vz_boost INTERFACE)
target_link_libraries(vz_boost INTERFACE Boost::headers Threads::Threads)
target_compile_definitions(vz_boost INTERFACE BOOST_ASIO_NO_DEPRECATED)
