// Pieces every Firebase REST client shares: the error and outcome types, the rule about which
// addresses may be used, and one request/answer exchange over Qt Network.
#pragma once

#include <QByteArray>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QString>
#include <QUrl>

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>

class QNetworkAccessManager;

namespace quillory::firebase {

// A failed operation in the SDKs' terms: a code such as "email-already-in-use" or "not-found", and
// a message a person can read.
struct RestError
{
    std::string code;
    std::string message;
};

template <typename T> class Outcome
{
public:
    Outcome(T value)
        : m_v(std::in_place_index<0>, std::move(value))
    {}
    Outcome(RestError error)
        : m_v(std::in_place_index<1>, std::move(error))
    {}
    bool ok() const { return m_v.index() == 0; }
    const T &value() const { return std::get<0>(m_v); }
    T &value() { return std::get<0>(m_v); }
    const RestError &error() const { return std::get<1>(m_v); }

private:
    std::variant<T, RestError> m_v;
};

// Completion of an operation without a value: empty on success.
using Done = std::function<void(std::optional<RestError>)>;

// Tokens travel in these requests, so plain HTTP is allowed only where nothing leaves the machine.
bool isLoopbackHost(const QString &host);
bool isAllowedAddress(const QUrl &url);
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

// True when the connection or transfer failed, as opposed to an HTTP error status.
bool isTransferFailure(QNetworkReply::NetworkError error);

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
