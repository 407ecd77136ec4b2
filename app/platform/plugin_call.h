#pragma once

#include "quillory/engine/messenger.h"

#include <string>

namespace quillory {

// Calls a plug-in over the module context's messenger. Without a messenger (a test or a context
// that has none), `done` gets `missing` the way a channel answers: on a later turn of the event
// loop, never inside this call.
void callPlugin(const char *channel, const std::string &method, nlohmann::json arguments,
                engine::ResponseCallback done, engine::MethodResponse missing);

} // namespace quillory
