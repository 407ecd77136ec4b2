#pragma once

#include "cloud/cloud_state.h"
#include "module_context.h"

namespace quillory {

// Connects the current module context to the plug-ins behind `messenger`, applies the settings
// and registers the QML types. The module entry calls it on the context it built; so do tests
// that build screens without an engine, on theirs.
void setUpModule(engine::Messenger *messenger, const ModuleSettings &settings);

} // namespace quillory
