// Parsing JSON request bodies within bounds.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string_view>

namespace quillory::server {

// Parses a JSON body; nullopt when it is not JSON or nests deeper than maxDepth (a body of
// brackets would otherwise cost far more memory than its size).
std::optional<nlohmann::json> parseJson(std::string_view text, int maxDepth = 32);

} // namespace quillory::server
