#pragma once
// Reading an API request's JSON body as the core's own endpoints read it: the
// bounded reader with its 413 and 400 answers, and members matched exactly and
// then without regard to letter case.
#include "server/respond.hpp"

namespace km::edition {

using server::decodeJSON;
using server::member;
using server::readString;

}  // namespace km::edition
