#include "cloud/rest_cloud_functions.h"

#include "cloud/cloud_state.h"
#include "module_context.h"
#include "quillory/contract/network_rules.h"

#include <QCoreApplication>
#include <QIODevice>
#include <QMetaObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QStringDecoder>
#include <QThread>
#include <QUrl>

#include <map>

namespace quillory {

namespace {

using nlohmann::json;
using FunctionResult = RestCloudFunctions::FunctionResult;

// The SDKs' code for a refused status.
std::string codeForStatus(int status)
{
    static const std::map<int, const char *> codes = {
        {400, "invalid-argument"},   {401, "unauthenticated"},   {403, "permission-denied"},
        {404, "not-found"},          {409, "already-exists"},    {412, "failed-precondition"},
        {429, "resource-exhausted"}, {500, "internal"},          {501, "unimplemented"},
        {503, "unavailable"},        {504, "deadline-exceeded"},
    };
    const auto it = codes.find(status);
    return it != codes.end() ? it->second : "unknown";
}

// The answer's own explanation: {"error":{"message":…}}, {"error":"…"} or {"message":…};
// otherwise the whole body.
std::string refusalMessage(const QString &bodyText)
{
    std::string body = bodyText.toStdString();
    const json j = json::parse(body, nullptr, false);
    if (j.is_object()) {
        if (const auto error = j.find("error"); error != j.end()) {
            if (error->is_string())
                return error->get<std::string>();
            if (error->is_object() && error->contains("message") &&
                error->at("message").is_string())
                return error->at("message").get<std::string>();
        }
        if (const auto message = j.find("message"); message != j.end() && message->is_string())
            return message->get<std::string>();
    }
    return body;
}

void later(std::function<void()> f)
{
    QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(f), Qt::QueuedConnection);
}

// A streamed body as the network stack reads it: forward only. The stack sends a body again by
// itself when the connection ends before an answer; the server does that when it refuses a body
// it will not read, and its answer, sent before the body's end, never reaches the stack. A
// refused upload must not go again (a large file would go several times, to be refused each
// time): once some of the body has been read it cannot be rewound, and the call fails instead.
class ForwardOnlyBody : public QIODevice
{
public:
    explicit ForwardOnlyBody(std::shared_ptr<QIODevice> body)
        : m_body(std::move(body))
    {}
    bool isSequential() const override { return false; }
    qint64 size() const override { return m_body->size(); }
    bool seek(qint64 pos) override
    {
        if (m_read && pos < this->pos()) {
            setErrorString(QStringLiteral("An upload is not sent again."));
            return false;
        }
        return m_body->seek(pos) && QIODevice::seek(pos);
    }

protected:
    qint64 readData(char *data, qint64 maxSize) override
    {
        const qint64 n = m_body->read(data, maxSize);
        m_read = m_read || n > 0;
        return n;
    }
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    std::shared_ptr<QIODevice> m_body;
    bool m_read = false;
};

// How the body goes out: the request is already addressed and has its headers.
using Send = std::function<QNetworkReply *(QNetworkAccessManager &, const QNetworkRequest &)>;

CloudFunctionError cancelledError()
{
    return CloudFunctionError("cancelled", "Upload cancelled");
}

// How long a connection kept alive waits for the next call: well under the idle time of
// quillory-server (120 s) and of the usual front ends, so that a call is never written onto a
// connection the server is closing.
constexpr int kKeepAliveSeconds = 50;

// The client the calls of the UI thread share: a call finds the connection the call before it
// kept alive (no new connection, no new network thread). Made on first use, with the context.
// Off the UI thread, and for streamed bodies, a call has a client of its own (nullptr here).
QNetworkAccessManager *sharedClient()
{
    if (QThread::currentThread() != QCoreApplication::instance()->thread())
        return nullptr;
    std::unique_ptr<QNetworkAccessManager> &client = CloudState::current().functionsClient;
    if (!client)
        client = std::make_unique<QNetworkAccessManager>();
    return client.get();
}

void finishCall(QNetworkReply *reply, QNetworkAccessManager *ownClient,
                const RestCloudFunctions::Callback &done, CallControl *control)
{
    // Step 11 on every way out: the reply, and the call's own client if it has one, go once the
    // outcome is known.
    reply->deleteLater();
    if (ownClient)
        ownClient->deleteLater();
    ModuleContext::current().trace(reply->url().fileName() + QStringLiteral(" answered"));
    // The token was refused: a new one tells whether the session itself still holds.
    if (reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() == 401)
        FirebaseAuth::instance().checkSession();

    if (control) {
        control->setAbort({});
        if (control->cancelled() && reply->error() == QNetworkReply::OperationCanceledError)
            return done(cancelledError());
    }

    if (reply->error() == QNetworkReply::ContentReSendError)
        return done(CloudFunctionError(
            "unavailable", "The server stopped the upload before it was all sent, and its answer "
                           "did not come through; it was not sent again."));
    const QVariant statusAttribute = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!statusAttribute.isValid() || contract::isTransferFailure(reply->error())) {
        return done(CloudFunctionError("unavailable", "The cloud function could not be reached: " +
                                                          reply->errorString().toStdString()));
    }
    const int status = statusAttribute.toInt();
    const QByteArray body = reply->readAll();

    // Malformed UTF-8 is an error, not something to paper over with replacement characters.
    QStringDecoder decoder(QStringDecoder::Utf8);
    const QString text = decoder.decode(body);
    if (decoder.hasError())
        return done(CloudFunctionError("data-loss", "The cloud function's answer is not valid "
                                                    "UTF-8 text."));

    if (status >= 200 && status < 300) {
        json value = json::parse(body.constBegin(), body.constEnd(), nullptr, false);
        if (value.is_discarded())
            return done(CloudFunctionError("internal", "The cloud function's answer is not "
                                                       "JSON: \"" +
                                                           text.left(200).toStdString() + "\""));
        return done(std::optional<json>(std::move(value)));
    }

    ModuleContext::current().printLine(QStringLiteral("Error: %1 - %2").arg(status).arg(text));
    // A user is signed in here (nobody signed in never gets this far), and a refused call must
    // not pass for a done one: the writing operations would report a refused paste as made.
    done(CloudFunctionError(status, refusalMessage(text)));
}

void startCall(const QString &baseUrl, const QString &name, Send send,
               std::shared_ptr<QIODevice> body, RestCloudFunctions::Callback done,
               std::shared_ptr<CallControl> control = nullptr)
{
    // A streamed body (a file) goes on a client of its own: should a kept-alive connection be
    // closed under it, the network stack would send the body again, which a streamed one cannot
    // be, and the upload would fail; its connection costs nothing next to the body.
    const bool shared = !body;
    ModuleContext::current().trace(name + QStringLiteral(" called"));
    // Step 1: nobody signed in, nothing sent.
    if (!FirebaseAuth::instance().currentUser()) {
        later([done = std::move(done)] { done(std::optional<json>()); });
        return;
    }
    // Step 2: a failure here is raised before any client exists.
    FirebaseAuth::instance().getIdToken([baseUrl, name, shared, send = std::move(send),
                                         body = std::move(body), done = std::move(done),
                                         control](Result<QString, AuthError> token) {
        if (control && control->cancelled())
            return done(cancelledError());
        if (!token.ok())
            return done(CloudFunctionError(token.error().code, token.error().message));

        // Step 3.
        const QUrl url(baseUrl + QLatin1Char('/') + name);
        if (!contract::isAllowedAddress(url))
            return done(CloudFunctionError(
                "invalid-argument", "Refusing to call \"" + url.toString().toStdString() +
                                        "\": only HTTPS addresses, or plain HTTP to a loopback "
                                        "address, are allowed."));

        // Steps 4 to 6: the shared client, or one for this call alone.
        QNetworkAccessManager *network = shared ? sharedClient() : nullptr;
        QNetworkAccessManager *ownClient = network ? nullptr : new QNetworkAccessManager;
        if (!network)
            network = ownClient;
        QNetworkRequest request(url);
        request.setAttribute(QNetworkRequest::ConnectionCacheExpiryTimeoutSecondsAttribute,
                             kKeepAliveSeconds);
        request.setRawHeader("authorization", "Bearer " + token.value().toUtf8());
        request.setHeader(QNetworkRequest::ContentTypeHeader,
                          QByteArrayLiteral("application/json; charset=utf-8"));
        // A redirect would carry the token to wherever it points.
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                             QNetworkRequest::ManualRedirectPolicy);

        ModuleContext::current().trace(name + QStringLiteral(" sent"));
        // Step 7; the call sets no time limit of its own.
        QNetworkReply *reply = send(*network, request);
        if (control) {
            control->setAbort([reply = QPointer<QNetworkReply>(reply)] {
                if (reply)
                    reply->abort();
            });
            QObject::connect(reply, &QNetworkReply::uploadProgress, reply,
                             [control](qint64 sent, qint64 total) {
                                 if (control->progress && total > 0)
                                     control->progress(sent, total);
                             });
        }
        QObject::connect(reply, &QNetworkReply::finished, reply,
                         [reply, ownClient, body, done, control] {
                             finishCall(reply, ownClient, done, control.get());
                         });
    });
}

} // namespace

CloudFunctionError::CloudFunctionError(std::string code, std::string message)
    : FirebaseError(std::move(code), std::move(message))
{}

CloudFunctionError::CloudFunctionError(int status, std::string message)
    : FirebaseError(codeForStatus(status), message,
                    "Error: " + std::to_string(status) + " - " + message)
    , status(status)
{}

RestCloudFunctions::RestCloudFunctions(QString baseUrl)
    : m_baseUrl(std::move(baseUrl))
{}

void RestCloudFunctions::callFunction(const QString &name, const nlohmann::ordered_json &arguments,
                                      Callback done) const
{
    QByteArray body;
    try {
        // Whole doubles keep their point (1700000086400.0): the functions tell them from integers.
        body = QByteArray::fromStdString(arguments.dump());
    } catch (const nlohmann::json::exception &e) {
        later([done = std::move(done), message = std::string(e.what())] {
            done(CloudFunctionError("invalid-argument",
                                    "The arguments cannot be written as JSON: " + message));
        });
        return;
    }
    startCall(
        m_baseUrl, name,
        [body](QNetworkAccessManager &network, const QNetworkRequest &request) {
            return network.post(request, body);
        },
        nullptr, std::move(done));
}

void CallControl::cancel()
{
    if (m_cancelled)
        return;
    m_cancelled = true;
    // On a later turn: aborting finishes the call at once, and its report must not run inside
    // the caller's cancel().
    if (std::function<void()> abort = std::exchange(m_abort, {}))
        later(std::move(abort));
}

void RestCloudFunctions::callFunction(const QString &name, std::unique_ptr<QIODevice> body,
                                      qint64 size, Callback done,
                                      std::shared_ptr<CallControl> control) const
{
    std::shared_ptr<QIODevice> source(body.release());
    if (!source || (!source->isOpen() && !source->open(QIODevice::ReadOnly))) {
        later([done = std::move(done)] {
            done(CloudFunctionError("invalid-argument", "The request body cannot be read."));
        });
        return;
    }
    auto device = std::make_shared<ForwardOnlyBody>(source);
    device->open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    startCall(
        m_baseUrl, name,
        [device, size](QNetworkAccessManager &network, const QNetworkRequest &request) {
            QNetworkRequest r(request);
            r.setHeader(QNetworkRequest::ContentLengthHeader, size);
            // Stream the body instead of holding a second copy of it in memory.
            r.setAttribute(QNetworkRequest::DoNotBufferUploadDataAttribute, true);
            return network.post(r, device.get());
        },
        device, std::move(done), std::move(control));
}

} // namespace quillory
