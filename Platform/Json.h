#pragma once
// The one JSON type of the program: keeps the key order of what it reads.
#include <nlohmann/json.hpp>

namespace tolva {
using Json = nlohmann::ordered_json;
}  // namespace tolva
