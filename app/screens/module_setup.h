#pragma once

namespace quillory::engine {
class Messenger;
}

namespace quillory {

// Connects the module's cloud services to the plug-ins behind `messenger` and registers the QML
// types. The module entry calls it; so do tests that build screens without an engine.
void setUpModule(engine::Messenger *messenger);

} // namespace quillory
