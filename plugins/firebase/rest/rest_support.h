// Pieces every Firebase REST client shares: the error and result types and the address rule (from
// the channel contract), and one request/answer exchange over Qt Network.
#pragma once

#include "quillory/contract/channels.h"
#include "quillory/contract/network_rules.h"
#include "quillory/contract/result.h"

#include <QByteArray>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QString>
#include <QUrl>

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>

class QNetworkAccessManager;

namespace quillory::firebase {

// A failed operation in the SDKs' terms (a code such as "email-already-in-use" or "not-found",
// and a message a person can read) and the value-or-error of an operation: the channel
// contract's own types, as the plug-ins answer with them.
using contract::Error;
template <typename T> using Result = contract::Result<T>;

// Completion of an operation without a value: empty on success.
using Done = std::function<void(std::optional<Error>)>;

// The answer of every service used before the default app exists.
inline Error noAppError()
{
    return {contract::firebase_core::kNoApp, contract::firebase_core::kNoAppMessage};
}

// Tokens travel in these requests: the contract's rule on which addresses may be used.
using contract::isAllowedAddress;
using contract::isLoopbackHost;
using contract::isTransferFailure;
// "" when allowed, else why not.
std::string addressRefusal(const QUrl &url);

// What came back from one request: either an HTTP answer (any status) or a transport failure.
struct HttpAnswer
{
    int status = 0; // 0: no HTTP answer arrived
    QByteArray body;
    QNetworkReply::NetworkError networkError = QNetworkReply::NoError;
    QString errorString;

    bool answered() const { return status > 0; }
    bool success() const { return status >= 200 && status < 300; }
};

// Sends one request and calls `done` once with the answer, on the manager's thread. Refuses
// addresses that isAllowedAddress() rejects without sending anything.
void sendRequest(QNetworkAccessManager *network, const QNetworkRequest &request,
                 const QByteArray &verb, const QByteArray &body,
                 std::function<void(HttpAnswer)> done);

QNetworkRequest jsonRequest(const QUrl &url);

// The body as JSON, or a discarded value when it is not JSON.
nlohmann::json parseJson(const QByteArray &body);

// {"error":{"message":"…","status":"…"}} of Google's APIs, or empty strings.
struct GoogleError
{
    std::string message;
    std::string status;
};
GoogleError googleError(const QByteArray &body);

} // namespace quillory::firebase
