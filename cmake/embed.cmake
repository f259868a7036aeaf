# The client's files are compiled into the binary: embed_web.cmake turns every
# file under web/static into one generated source with a lookup table.
file(GLOB_RECURSE KM_WEB_FILES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/web/static/*)
set(KM_WEB_CPP ${CMAKE_BINARY_DIR}/generated/web_assets.cpp)
add_custom_command(
  OUTPUT ${KM_WEB_CPP}
  COMMAND ${CMAKE_COMMAND} -DSRC_DIR=${CMAKE_SOURCE_DIR}/web/static -DOUT=${KM_WEB_CPP}
          -P ${CMAKE_SOURCE_DIR}/cmake/embed_web.cmake
  DEPENDS ${KM_WEB_FILES} ${CMAKE_SOURCE_DIR}/cmake/embed_web.cmake ${CMAKE_SOURCE_DIR}/cmake/embed_bytes.cmake
  COMMENT "Embedding web/static")
add_library(km_web STATIC ${KM_WEB_CPP})
target_include_directories(km_web PUBLIC ${CMAKE_SOURCE_DIR}/src)

# The Plus edition's client modules (src/plus/web), the files of its extension.
if(TARGET km_plus)
  file(GLOB_RECURSE KM_PLUS_WEB_FILES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/plus/web/*)
  set(KM_PLUS_WEB_CPP ${CMAKE_BINARY_DIR}/generated/plus_web_files.cpp)
  add_custom_command(
    OUTPUT ${KM_PLUS_WEB_CPP}
    COMMAND ${CMAKE_COMMAND} -DSRC_DIR=${CMAKE_SOURCE_DIR}/src/plus/web -DOUT=${KM_PLUS_WEB_CPP}
            -P ${CMAKE_SOURCE_DIR}/cmake/embed_plus_web.cmake
    DEPENDS ${KM_PLUS_WEB_FILES} ${CMAKE_SOURCE_DIR}/cmake/embed_plus_web.cmake ${CMAKE_SOURCE_DIR}/cmake/embed_bytes.cmake
    COMMENT "Embedding src/plus/web")
  target_sources(km_plus PRIVATE ${KM_PLUS_WEB_CPP})
endif()
