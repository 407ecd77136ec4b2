/*
 * Creates the context's CloudState on first request and returns references into that one object,
 * so a settings reference stays tied to its context.
 */
#include "cloud/cloud_state.h"

#include "module_context.h"

#include <QNetworkAccessManager>

namespace quillory {

CloudState::CloudState() = default;
CloudState::~CloudState() = default;

CloudState &CloudState::current()
{
    std::shared_ptr<CloudState> &state = ModuleContext::current().cloud;
    if (!state)
        state = std::make_shared<CloudState>();
    return *state;
}

const ModuleSettings &ModuleSettings::current()
{
    return CloudState::current().settings;
}

} // namespace quillory
