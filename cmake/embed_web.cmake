# Writes OUT: a C++ source defining km::web::assets(), the embedded files of SRC_DIR.
include(${CMAKE_CURRENT_LIST_DIR}/embed_bytes.cmake)
set(body "// Generated from web/static. Do not edit.\n#include \"server/web_assets.hpp\"\n\nnamespace km::web {\nnamespace {\n")
set(table "")
km_embed_bytes(${SRC_DIR} "    " body table)
string(APPEND body "}  // namespace\n\nconst std::vector<Asset>& assets() {\n  static const std::vector<Asset> all = {\n${table}  };\n  return all;\n}\n\n}  // namespace km::web\n")
file(WRITE ${OUT} "${body}")
