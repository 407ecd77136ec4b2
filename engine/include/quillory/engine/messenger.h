// Message channels: named channels that carry method calls with JSON arguments and asynchronous
// JSON replies or errors. The module reaches plug-ins only through them. Everything is delivered on
// the UI thread, always on a later turn of the event loop than the call that caused it, so a caller
// never sees its callback run inside its own call.
#pragma once

#include "engine_api.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <string>

namespace quillory::engine {

// The answer to one method call: a JSON value, or an error with a code and a message.
struct MethodResponse
{
    bool ok = false;
    nlohmann::json value;
    std::string code;
    std::string message;

    static MethodResponse success(nlohmann::json value = nullptr)
    {
        return {true, std::move(value), {}, {}};
    }
    static MethodResponse failure(std::string code, std::string message)
    {
        return {false, nullptr, std::move(code), std::move(message)};
    }
};

// Error codes the channels themselves produce.
inline constexpr char kErrorChannelNotFound[] = "channel-not-found";
inline constexpr char kErrorNoReply[] = "no-reply";

// The handler's side of one call. Copies share one reply: the first success() or error() is
// delivered and later ones are ignored; when the last copy goes away unanswered, the caller gets a
// "no-reply" error, so a call never hangs. May be answered from any thread.
class QL_ENGINE_EXPORT MethodReply
{
public:
    struct State;
    explicit MethodReply(std::shared_ptr<State> state);

    void success(nlohmann::json value = nullptr) const;
    void error(const std::string &code, const std::string &message) const;
    void respond(MethodResponse response) const;

private:
    std::shared_ptr<State> m_state;
};

using MethodHandler = std::function<void(const std::string &method, const nlohmann::json &arguments,
                                         MethodReply reply)>;
using ResponseCallback = std::function<void(const MethodResponse &)>;

class QL_ENGINE_EXPORT Messenger
{
public:
    Messenger();
    ~Messenger();
    Messenger(const Messenger &) = delete;
    Messenger &operator=(const Messenger &) = delete;

    // Publishes a channel; an empty handler removes it. One handler per channel name.
    void setMethodHandler(const std::string &channel, MethodHandler handler);
    bool hasHandler(const std::string &channel) const;

    // Calls `method` on `channel`. `done` runs once, on the UI thread, on a later turn of the
    // event loop; it is dropped when the messenger is destroyed first.
    void invokeMethod(const std::string &channel, const std::string &method,
                      nlohmann::json arguments, ResponseCallback done);

private:
    struct Private;
    std::unique_ptr<Private> d;
};

// The messenger behind a plug-in registrar.
QL_ENGINE_EXPORT Messenger *messengerForRegistrar(QlPluginRegistrarRef registrar);

} // namespace quillory::engine
