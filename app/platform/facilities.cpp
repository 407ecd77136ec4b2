/*
 * Runs the install step of each facility in turn, reporting those that throw on the console and
 * counting the rest.
 */
#include "facilities.h"

#include "module_context.h"

namespace quillory {

QString facilityFailureLine(const QString &name, const QString &error)
{
    // The three texts are filled in by one arg() call, so a "%2" inside an error text is not taken
    // for a placeholder.
    return QStringLiteral("`%1` threw an error: %2. The app may not function as expected until you "
                          "remove this plugin from %3")
        .arg(name, error, QString::fromLatin1(kFacilityDependencyList));
}

int installFacilities(const std::vector<Facility> &facilities)
{
    int installed = 0;
    for (const auto &facility : facilities) {
        try {
            facility.install();
            // Reached only when install() returned: of three facilities whose second throws, the
            // result is 2.
            ++installed;
        } catch (const std::exception &e) {
            ModuleContext::current().printLine(
                facilityFailureLine(facility.name, QString::fromUtf8(e.what())));
        }
    }
    return installed;
}

} // namespace quillory
