/*
 * Builds the context's one Module on first request and hands that same object to C++ callers and
 * QML engines alike.
 */
#include "module.h"

#include "module_context.h"

#include <QDir>
#include <QQmlEngine>

#include <type_traits>

namespace quillory {

static_assert(!std::is_default_constructible_v<Module>,
              "the QML engine must take the context's Module from Module::create()");

Module::Module(QObject *parent)
    : QObject(parent)
    , m_toasts(new Toasts(this))
{
    QQmlEngine::setObjectOwnership(m_toasts, QQmlEngine::CppOwnership);
}

Module *Module::instance()
{
    ModuleContext &context = ModuleContext::current();
    if (!context.qmlModule) {
        auto module = std::make_unique<Module>(nullptr);
        // Set before an engine can see the object: the context holds it, so a JavaScript
        // collection must not delete it as well.
        QQmlEngine::setObjectOwnership(module.get(), QQmlEngine::CppOwnership);
        context.qmlModule = std::move(module);
    }
    return static_cast<Module *>(context.qmlModule.get());
}

Module *Module::create(QQmlEngine *, QJSEngine *)
{
    return instance();
}

QUrl Module::assetUrl(const QString &name) const
{
    // A relative name is joined to the assets folder; QDir::filePath returns an absolute one
    // unchanged.
    return QUrl::fromLocalFile(QDir(ModuleContext::current().assetsDirectory).filePath(name));
}

} // namespace quillory
