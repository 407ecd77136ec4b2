#pragma once

#include <QString>

namespace quillory {

// A number of bytes as the program shows it wherever no screen fixes the form (the transfer rows,
// the too-large message, the confirmation before deleting): counted in 1024s like the settings
// screen's storage figures, with at most one digit after the point, cut rather than rounded so a
// figure never claims more than there is: "512 B", "1.5 KB", "35.9 MB", "200 MB".
QString sizeText(qint64 bytes);

} // namespace quillory
