/*
 * Carries method calls from a caller to the handler registered for a channel and brings one answer
 * back. invokeMethod wraps the callback in a shared State and posts the call to the Messenger's
 * context; on a later event-loop turn the handler gets a MethodReply, and each of its answer
 * methods ends in State::deliver, which posts the callback in turn. Neither handler nor callback
 * therefore runs inside the call that triggered it.
 */
#include "quillory/engine/messenger.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QPointer>

#include <map>
#include <mutex>

namespace quillory::engine {

namespace {
// Runs `f` on the thread of `context` on a later turn of its event loop; dropped when the context
// is gone by then.
template<typename F>
void post(QObject *context, F &&f)
{
    QMetaObject::invokeMethod(context, std::forward<F>(f), Qt::QueuedConnection);
}
} // namespace

struct MethodReply::State
{
    QPointer<QObject> context;
    ResponseCallback done;
    std::mutex mutex;
    bool answered = false;

    void deliver(MethodResponse response)
    {
        {
            std::lock_guard lock(mutex);
            if (answered)
                return;
            // Set under the lock, so of several answers, even from different threads, the first
            // wins; the lock is released before posting.
            answered = true;
        }
        // Once the Messenger is gone the context is null, and the callback is never called.
        QObject *ctx = context.data();
        if (!ctx || !done)
            return;
        post(ctx, [done = std::move(done), response = std::move(response)] { done(response); });
    }

    // Runs when the last MethodReply copy goes; after an earlier answer, deliver returns at once.
    ~State()
    {
        deliver(MethodResponse::failure(kErrorNoReply, "The handler dropped the call without replying"));
    }
};

MethodReply::MethodReply(std::shared_ptr<State> state)
    : m_state(std::move(state))
{}

void MethodReply::success(nlohmann::json value) const
{
    m_state->deliver(MethodResponse::success(std::move(value)));
}

void MethodReply::error(const std::string &code, const std::string &message) const
{
    m_state->deliver(MethodResponse::failure(code, message));
}

void MethodReply::respond(MethodResponse response) const
{
    m_state->deliver(std::move(response));
}

struct Messenger::Private
{
    QObject context;
    std::map<std::string, std::shared_ptr<MethodHandler>> handlers;
};

Messenger::Messenger()
    : d(std::make_unique<Private>())
{}

Messenger::~Messenger() = default;

void Messenger::setMethodHandler(const std::string &channel, MethodHandler handler)
{
    // An empty handler unregisters the channel; erasing an unknown one does nothing.
    if (handler)
        d->handlers[channel] = std::make_shared<MethodHandler>(std::move(handler));
    else
        d->handlers.erase(channel);
}

bool Messenger::hasHandler(const std::string &channel) const
{
    return d->handlers.count(channel) != 0;
}

void Messenger::invokeMethod(const std::string &channel, const std::string &method,
                             nlohmann::json arguments, ResponseCallback done)
{
    auto state = std::make_shared<MethodReply::State>();
    state->context = &d->context;
    state->done = std::move(done);
    // The handler is looked up when the call is delivered, so a channel published right after the
    // call was made still answers it.
    post(&d->context, [this, channel, method, arguments = std::move(arguments),
                       state = std::move(state)]() mutable {
        const auto it = d->handlers.find(channel);
        MethodReply reply(std::move(state));
        if (it == d->handlers.end()) {
            reply.error(kErrorChannelNotFound, "No plug-in handles the channel " + channel);
            return;
        }
        const auto handler = it->second; // keeps the handler alive if it replaces itself
        try {
            (*handler)(method, arguments, reply);
        } catch (const std::exception &e) {
            // If the handler replied before throwing, this error is dropped: the first answer
            // stands.
            reply.error("handler-exception", e.what());
        }
    });
}

} // namespace quillory::engine
