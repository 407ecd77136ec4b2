#include "module_context.h"

#include <chrono>
#include <iostream>

namespace quillory {

namespace {
// The innermost context alive; the context's own bookkeeping (see the header's first rule).
ModuleContext *g_current = nullptr;
} // namespace

ModuleContext::ModuleContext()
    : m_previous(g_current)
{
    g_current = this;
}

ModuleContext::~ModuleContext()
{
    // Contexts may end in any order: take this one out of the chain wherever it is.
    for (ModuleContext **link = &g_current; *link; link = &(*link)->m_previous) {
        if (*link == this) {
            *link = m_previous;
            break;
        }
    }
}

ModuleContext &ModuleContext::current()
{
    if (g_current)
        return *g_current;
    // Code that runs without a module (a unit test of one class) gets an empty context of its
    // own, made once and never made current, so that a later context starts clean.
    static ModuleContext *const empty = [] {
        auto *context = new ModuleContext;
        g_current = context->m_previous;
        return context;
    }();
    return *empty;
}

void ModuleContext::printLine(const QString &line) const
{
    std::cout << line.toStdString() << std::endl;
}

void ModuleContext::trace(const QString &stage) const
{
    static const bool enabled = qEnvironmentVariableIsSet("QUILLORY_SYNC_TRACE");
    if (!enabled)
        return;
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    printLine(QStringLiteral("Sync trace %1 %2")
                  .arg(stage)
                  .arg(std::chrono::duration_cast<std::chrono::microseconds>(now).count()));
}

void ModuleContext::reportUnhandledError(const QString &what) const
{
    if (unhandledErrorHandler)
        unhandledErrorHandler(what);
    else
        printLine(QStringLiteral("Unhandled error: ") + what);
}

} // namespace quillory
