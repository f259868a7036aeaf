#pragma once
// Download names for the exports (shared with the editions in export/).
#include "export/file_name.hpp"

namespace km::server {

using exporter::fileName;

}  // namespace km::server
