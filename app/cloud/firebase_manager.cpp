#include "firebase_manager.h"

#include <iostream>

namespace quillory {

namespace {
std::function<void(const QString &)> g_unhandledErrorHandler;
}

FirebaseManagerSettings &FirebaseManagerSettings::defaults()
{
    static FirebaseManagerSettings settings;
    return settings;
}

void setUnhandledErrorHandler(std::function<void(const QString &)> handler)
{
    g_unhandledErrorHandler = std::move(handler);
}

void reportUnhandledError(const QString &what)
{
    if (g_unhandledErrorHandler)
        g_unhandledErrorHandler(what);
    else
        std::cout << "Unhandled error: " << what.toStdString() << std::endl;
}

} // namespace quillory
