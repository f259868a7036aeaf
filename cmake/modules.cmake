# A module is the folder src/<name>: every .cpp in it (the programs' main.cpp
# files aside) becomes the static library km_<name>. Headers are included as
# "<name>/<file>.hpp" from src/.
function(km_module name)
  cmake_parse_arguments(M "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${name}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "/src/(app|plus)/main\\.cpp$")
  if(srcs)
    add_library(km_${name} STATIC ${srcs})
    target_include_directories(km_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/generated)
    target_link_libraries(km_${name} PUBLIC ${M_DEPS})
  else()
    add_library(km_${name} INTERFACE)
    target_include_directories(km_${name} INTERFACE ${CMAKE_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/generated)
    target_link_libraries(km_${name} INTERFACE ${M_DEPS})
  endif()
endfunction()
