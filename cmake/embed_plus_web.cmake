# Writes OUT: a C++ source defining km::plus::webFiles(), the files of SRC_DIR
# (the Plus edition's client modules, served under /ext/).
include(${CMAKE_CURRENT_LIST_DIR}/embed_bytes.cmake)
set(body "// Generated from src/plus/web. Do not edit.\n#include \"plus/web_files.hpp\"\n\n#include <memory>\n\nnamespace km::plus {\nnamespace {\n")
set(table "")
km_embed_bytes(${SRC_DIR} "      " body table)
string(APPEND body "}  // namespace\n\nserver::http::Files webFiles() {\n  static const server::http::Files files =\n      std::make_shared<const server::http::FileSystem>(server::http::FileSystem{\n${table}      });\n  return files;\n}\n\n}  // namespace km::plus\n")
file(WRITE ${OUT} "${body}")
