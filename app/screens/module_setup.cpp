#include "module_setup.h"

extern void qml_register_types_Quillory();

namespace quillory {

void setUpModule(engine::Messenger *)
{
    qml_register_types_Quillory();
}

} // namespace quillory
