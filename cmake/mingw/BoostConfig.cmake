# Boost for the Windows cross-build: header-only, from the folder of links the build
# script prepares. Boost.JSON and Boost.URL are compiled once, from their src.hpp.
if(NOT TARGET Boost::headers)
  add_library(Boost::headers INTERFACE IMPORTED)
  set_target_properties(Boost::headers PROPERTIES INTERFACE_COMPILE_DEFINITIONS "BOOST_ALL_NO_LIB")
  add_library(Boost::boost ALIAS Boost::headers)

  add_library(quillon_boost_sources STATIC
    ${CMAKE_CURRENT_LIST_DIR}/boost_json_src.cpp ${CMAKE_CURRENT_LIST_DIR}/boost_url_src.cpp)
  target_link_libraries(quillon_boost_sources PUBLIC Boost::headers)
  add_library(Boost::json ALIAS quillon_boost_sources)
  add_library(Boost::url ALIAS quillon_boost_sources)
endif()
set(Boost_FOUND TRUE)
set(Boost_json_FOUND TRUE)
set(Boost_url_FOUND TRUE)
set(Boost_headers_FOUND TRUE)
set(Boost_VERSION 1.81.0)
set(Boost_INCLUDE_DIRS "")
set(Boost_LIBRARIES Boost::headers)
