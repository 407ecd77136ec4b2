// The one caller of the project's HTTPS cloud functions.
#pragma once

#include "cloud/firebase_services.h"

#include <QString>

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>

class QIODevice;

namespace quillory {

// A cloud function call that failed: no token, no connection, a transfer error, a body that is
// not UTF-8 or not JSON, or a status outside 200..299 while a user is signed in. `status` is the
// HTTP status when the function answered, 0 otherwise. For a refused status, `message` is the
// answer's error message (or its body) and what() is "Error: <status> - <message>".
class CloudFunctionError : public FirebaseError
{
public:
    CloudFunctionError(std::string code, std::string message);
    CloudFunctionError(int status, std::string message);

    int status = 0;
};

// Watches and stops one streamed call: `progress` hears how many bytes of the body have gone out;
// cancel() stops the call before it starts or while its body is on the way, and the call then
// fails with the code "cancelled". Once the whole body has gone, the server decides the outcome.
class CallControl
{
public:
    std::function<void(qint64 sent, qint64 total)> progress;

    void cancel();
    bool cancelled() const { return m_cancelled; }
    // Set by the call while its request is out.
    void setAbort(std::function<void()> abort) { m_abort = std::move(abort); }

private:
    bool m_cancelled = false;
    std::function<void()> m_abort;
};

// Calls the functions at <baseUrl>/<name> with the signed-in user's ID token. Holds nothing but
// the base address, and a call carries on after the RestCloudFunctions that started it is gone.
// The JSON calls share one network client (the module context's), so a call goes out on the
// connection the one before it kept alive; a streamed body has a client of its own, closed on
// every way out. A call still out when its module context ends is dropped unanswered.
class RestCloudFunctions
{
public:
    // An empty optional: nobody is signed in (nothing was sent).
    using FunctionResult = Result<std::optional<nlohmann::json>, CloudFunctionError>;
    using Callback = std::function<void(FunctionResult)>;

    explicit RestCloudFunctions(QString baseUrl);

    const QString &baseUrl() const { return m_baseUrl; }

    // POST <baseUrl>/<name> with the JSON text of `arguments` as the body, keys in the order they
    // were inserted (so build it as {{"textContent", …}, {"expireDate", …}}). `done` runs once,
    // on the UI thread, never inside this call.
    void callFunction(const QString &name, const nlohmann::ordered_json &arguments,
                      Callback done) const;
    // The same with a body that is streamed from `body` (already JSON text, `size` bytes long),
    // for bodies too large to hold twice in memory. The device is deleted on every way out.
    void callFunction(const QString &name, std::unique_ptr<QIODevice> body, qint64 size,
                      Callback done, std::shared_ptr<CallControl> control = nullptr) const;

private:
    QString m_baseUrl;
};

} // namespace quillory
