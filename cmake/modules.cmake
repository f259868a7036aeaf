# A module is the folder src/<name>: every .cpp in it (the programs' main.cpp
# files aside, and files a km_library before it claimed) becomes the static
# library km_<name>. Headers are included as "<name>/<file>.hpp" from src/.
function(km_module name)
  cmake_parse_arguments(M "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${name}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "/src/(app|plus)/main\\.cpp$")
  get_property(claimed GLOBAL PROPERTY KM_CLAIMED_SOURCES)
  if(claimed)
    list(REMOVE_ITEM srcs ${claimed})
  endif()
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

# A library made of part of a module's folder (SOURCES: globs relative to
# src/), so that it can sit below modules that the rest of its folder needs.
# The module that owns the folder leaves these files out.
function(km_library name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS" ${ARGN})
  set(srcs)
  foreach(pattern ${M_SOURCES})
    file(GLOB_RECURSE found CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${pattern})
    list(APPEND srcs ${found})
  endforeach()
  set_property(GLOBAL APPEND PROPERTY KM_CLAIMED_SOURCES ${srcs})
  add_library(km_${name} STATIC ${srcs})
  target_include_directories(km_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/generated)
  target_link_libraries(km_${name} PUBLIC ${M_DEPS})
endfunction()
