#pragma once

#include <QString>

#include <functional>
#include <vector>

namespace quillory {

// One of the module's own platform facilities: a name and the step that installs it.
struct Facility
{
    QString name;
    std::function<void()> install;
};

// The build file that lists the module's facilities, named in the console line when one fails.
inline constexpr char kFacilityDependencyList[] = "app/CMakeLists.txt";

// Installs the facilities in order, each in a guard of its own: a facility that throws prints its
// line and the next one is installed all the same. Returns how many were installed.
int installFacilities(const std::vector<Facility> &facilities);

// The message printed for a facility that failed to install.
QString facilityFailureLine(const QString &name, const QString &error);

} // namespace quillory
