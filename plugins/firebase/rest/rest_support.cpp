/*
 * Sends HTTP requests through Qt and reads JSON answers and Google's error bodies. sendRequest
 * checks the address first, then reports a refusal, a failed transfer or a real answer through the
 * same callback as an HttpAnswer. The parsing helpers do not throw on malformed bodies, so callers
 * can pass them whatever arrived.
 */
#include "rest_support.h"

#include <QNetworkAccessManager>
#include <QPointer>

namespace quillory::firebase {

// An empty string means the address may be used. The query is left out of the messages, since it
// can carry keys or tokens.
std::string addressRefusal(const QUrl &url)
{
    if (!url.isValid() || url.host().isEmpty())
        return "The address \"" + url.toString(QUrl::RemoveQuery).toStdString() +
               "\" is not a valid web address.";
    if (isAllowedAddress(url))
        return {};
    return "Refusing to send to \"" + url.toString(QUrl::RemoveQuery).toStdString() +
           "\": only HTTPS addresses, or plain HTTP to a loopback address, are allowed.";
}

QNetworkRequest jsonRequest(const QUrl &url)
{
    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader,
                      QByteArrayLiteral("application/json; charset=utf-8"));
    return request;
}

void sendRequest(QNetworkAccessManager *network, const QNetworkRequest &request,
                 const QByteArray &verb, const QByteArray &body,
                 std::function<void(HttpAnswer)> done)
{
    // Checked here, at the point of sending, so a request built without jsonRequest is covered as
    // well.
    const std::string refusal = addressRefusal(request.url());
    if (!refusal.empty()) {
        HttpAnswer answer;
        answer.networkError = QNetworkReply::ProtocolUnknownError;
        answer.errorString = QString::fromStdString(refusal);
        // Never inside the caller's own call.
        QMetaObject::invokeMethod(
            network, [done = std::move(done), answer] { done(answer); }, Qt::QueuedConnection);
        return;
    }
    QNetworkRequest r(request);
    // Google's APIs answer redirects only for browsers; following one could send a token to
    // another host.
    r.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    // Null and empty bodies differ here: a GET with an empty but non-null body goes out as a
    // custom request.
    QNetworkReply *reply = body.isNull() && verb == "GET"
                               ? network->get(r)
                               : network->sendCustomRequest(r, verb, body);
    QObject::connect(reply, &QNetworkReply::finished, reply, [reply, done = std::move(done)] {
        HttpAnswer answer;
        const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        // No status attribute means no HTTP response arrived, told as 0. Qt also sets an error for
        // statuses such as 404, so status and networkError can both be filled in.
        answer.status = status.isValid() ? status.toInt() : 0;
        answer.body = reply->readAll();
        answer.networkError = reply->error();
        // A status that came before the transfer broke does not make it an answer.
        if (isTransferFailure(answer.networkError))
            answer.status = 0;
        answer.errorString = reply->errorString();
        // Deletion waits for the event loop, and the answer already holds its own copy of the
        // body, so done may keep it.
        reply->deleteLater();
        done(std::move(answer));
    });
}

nlohmann::json parseJson(const QByteArray &body)
{
    // The last argument turns exceptions off: an empty or broken body gives a discarded value,
    // which fails is_object().
    return nlohmann::json::parse(body.constBegin(), body.constEnd(), nullptr, false);
}

// Reads {"error": {"message": ..., "status": ...}}. Each part is taken on its own, so a missing or
// non-string one leaves just that member at its default.
GoogleError googleError(const QByteArray &body)
{
    GoogleError result;
    const nlohmann::json j = parseJson(body);
    if (!j.is_object())
        return result;
    const auto error = j.find("error");
    if (error == j.end() || !error->is_object())
        return result;
    if (const auto m = error->find("message"); m != error->end() && m->is_string())
        result.message = m->get<std::string>();
    if (const auto s = error->find("status"); s != error->end() && s->is_string())
        result.status = s->get<std::string>();
    return result;
}

} // namespace quillory::firebase
