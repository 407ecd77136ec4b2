/*
 * Scans the text for bracket depth outside strings, then lets nlohmann parse it without
 * exceptions.
 */
#include "shared/json.h"

#include <nlohmann/json.hpp>

namespace quillory::server {

std::optional<nlohmann::json> parseJson(std::string_view text, int maxDepth)
{
    int depth = 0;
    bool inString = false, escaped = false;
    for (char c : text) {
        if (inString) {
            if (escaped) {
                // The character after a backslash is skipped, so an escaped quote does not end the
                // string.
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            // Checked before the parser builds anything: with maxDepth 2, [[1]] passes and the
            // third bracket of [[[ is refused.
            if (++depth > maxDepth) {
                return std::nullopt;
            }
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    auto json = nlohmann::json::parse(text, nullptr, false);
    if (json.is_discarded()) {
        return std::nullopt;
    }
    return json;
}

} // namespace quillory::server
