/*
 * Flips the flag before signalling, so QML bindings re-read the new value.
 */
#include "login_password_state.h"

namespace quillory {

void LoginPasswordState::toggle()
{
    m_hidden = !m_hidden;
    emit hiddenChanged();
}

} // namespace quillory
