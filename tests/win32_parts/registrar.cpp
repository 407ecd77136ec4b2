// The registrar of this cut-down engine is the messenger itself.
#include "quillory/engine/messenger.h"

namespace quillory::engine {

Messenger *messengerForRegistrar(QlPluginRegistrarRef registrar)
{
    return reinterpret_cast<Messenger *>(registrar);
}

} // namespace quillory::engine
