# Every third-party library is found here once and exposed as an imported
# target with SYSTEM includes, so packages only name targets.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(CURL REQUIRED)
find_package(ZLIB REQUIRED)
find_package(Boost 1.81.0 EXACT CONFIG REQUIRED COMPONENTS json url program_options stacktrace_backtrace)
find_package(yaml-cpp REQUIRED)
find_package(fmt REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark QUIET)
# The core library only: /metrics is served by our own HTTP server.
find_package(prometheus-cpp CONFIG REQUIRED)

pkg_check_modules(NATS REQUIRED IMPORTED_TARGET GLOBAL libnats)
pkg_check_modules(MONGOC REQUIRED IMPORTED_TARGET GLOBAL libmongoc-1.0)
pkg_check_modules(BSON REQUIRED IMPORTED_TARGET GLOBAL libbson-1.0)
pkg_check_modules(HIREDIS REQUIRED IMPORTED_TARGET GLOBAL hiredis)
pkg_check_modules(QRENCODE REQUIRED IMPORTED_TARGET GLOBAL libqrencode)
# The providers' statements: Alipay's come zipped.
pkg_check_modules(ZIP REQUIRED IMPORTED_TARGET GLOBAL libzip)

foreach(t PkgConfig::NATS PkgConfig::MONGOC PkgConfig::BSON PkgConfig::HIREDIS PkgConfig::QRENCODE PkgConfig::ZIP)
  get_target_property(inc ${t} INTERFACE_INCLUDE_DIRECTORIES)
  if(inc)
    set_target_properties(${t} PROPERTIES INTERFACE_SYSTEM_INCLUDE_DIRECTORIES "${inc}")
  endif()
endforeach()

add_library(deps::nats ALIAS PkgConfig::NATS)
add_library(deps::mongoc ALIAS PkgConfig::MONGOC)
add_library(deps::bson ALIAS PkgConfig::BSON)
add_library(deps::hiredis ALIAS PkgConfig::HIREDIS)
add_library(deps::qrencode ALIAS PkgConfig::QRENCODE)
add_library(deps::zip ALIAS PkgConfig::ZIP)

add_library(deps_boost INTERFACE)
target_link_libraries(deps_boost INTERFACE Boost::json Boost::url Boost::program_options Boost::headers Threads::Threads)
target_compile_definitions(deps_boost INTERFACE BOOST_ASIO_NO_DEPRECATED)
add_library(deps::boost ALIAS deps_boost)

# Stack traces (error log lines, handler guards): Boost.Stacktrace over
# libbacktrace, since std::stacktrace needs a libstdc++ part g++ 12 here lacks.
add_library(deps_stacktrace INTERFACE)
target_link_libraries(deps_stacktrace INTERFACE Boost::stacktrace_backtrace ${CMAKE_DL_LIBS} backtrace)
target_compile_definitions(deps_stacktrace INTERFACE BOOST_STACKTRACE_LINK BOOST_STACKTRACE_USE_BACKTRACE)
add_library(deps::stacktrace ALIAS deps_stacktrace)

add_library(deps_prometheus INTERFACE)
target_link_libraries(deps_prometheus INTERFACE prometheus-cpp::core)
get_target_property(_prometheus_inc prometheus-cpp::core INTERFACE_INCLUDE_DIRECTORIES)
if(_prometheus_inc)
  target_include_directories(deps_prometheus SYSTEM INTERFACE ${_prometheus_inc})
endif()
add_library(deps::prometheus ALIAS deps_prometheus)
