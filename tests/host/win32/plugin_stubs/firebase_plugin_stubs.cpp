// The four Firebase plug-ins' registration entries, as the Win32 host sees them. The real
// plug-ins are Qt code; here each entry only records the registrar it was handed.
#include "plugin_registrant.h"
#include "stand_in_hooks.h"

extern "C" {

void CloudFirestorePluginRegisterWithRegistrar(QlPluginRegistrarRef registrar)
{
    QlStandInRecordEntry(registrar, "CloudFirestorePluginRegisterWithRegistrar");
}

void FirebaseAuthPluginRegisterWithRegistrar(QlPluginRegistrarRef registrar)
{
    QlStandInRecordEntry(registrar, "FirebaseAuthPluginRegisterWithRegistrar");
}

void FirebaseCorePluginRegisterWithRegistrar(QlPluginRegistrarRef registrar)
{
    QlStandInRecordEntry(registrar, "FirebaseCorePluginRegisterWithRegistrar");
}

void FirebaseStoragePluginRegisterWithRegistrar(QlPluginRegistrarRef registrar)
{
    QlStandInRecordEntry(registrar, "FirebaseStoragePluginRegisterWithRegistrar");
}

} // extern "C"
