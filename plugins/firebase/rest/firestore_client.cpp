/*
 * Turns document reads, writes and ordered queries into Firestore REST requests and hands each
 * result to a callback. A request needs endpoints first; without them it fails before a URL is
 * built. Its arguments are then checked and translated, a token is fetched, the request goes out,
 * and the answer comes back as plain JSON or as an error with an SDK code. The callback runs
 * before the call returns when a check fails, otherwise once the network has answered. Work still
 * pending when the client is destroyed is dropped without calling back.
 */
#include "firestore_client.h"

#include "firestore_values.h"

#include <QNetworkAccessManager>
#include <QRegularExpression>
#include <QUrlQuery>

#include <algorithm>
#include <cctype>
#include <map>

namespace quillory::firebase {

using nlohmann::json;

namespace {

// Google's canonical status names to the SDKs' codes.
std::string codeFromStatus(const std::string &status)
{
    // "NOT_FOUND" becomes "not-found". The cast to unsigned char matters because std::tolower is
    // undefined for negative char values.
    std::string code;
    for (const char c : status)
        code += c == '_' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return code;
}

std::string codeFromHttp(int status)
{
    // Consulted when the body names no status. A number outside the table, such as 502, gives
    // "unknown".
    static const std::map<int, const char *> codes = {
        {400, "invalid-argument"},   {401, "unauthenticated"}, {403, "permission-denied"},
        {404, "not-found"},          {409, "aborted"},         {412, "failed-precondition"},
        {429, "resource-exhausted"}, {499, "cancelled"},       {500, "internal"},
        {501, "unimplemented"},      {503, "unavailable"},     {504, "deadline-exceeded"},
    };
    const auto it = codes.find(status);
    return it != codes.end() ? it->second : "unknown";
}

// The id is what follows the last slash of the name: ".../documents/users/u1" gives "u1", and a
// name without a slash is taken whole. Absent fields are passed on as null, which reads as an
// empty object. Throws on a value that cannot be read, so callers convert inside a try block.
Document documentFromJson(const json &doc)
{
    Document d;
    d.exists = true;
    const std::string name = doc.value("name", std::string());
    const auto slash = name.rfind('/');
    d.id = QString::fromStdString(slash == std::string::npos ? name : name.substr(slash + 1));
    d.fields = fromFirestoreFields(doc.contains("fields") ? doc.at("fields") : json());
    return d;
}

QString lastSegment(const QString &path)
{
    const QStringList parts = path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    return parts.isEmpty() ? QString() : parts.last();
}

} // namespace

json Document::toJson() const
{
    namespace firestore = contract::cloud_firestore;
    return {{firestore::kId, id.toStdString()},
            {firestore::kExists, exists},
            {firestore::kFields, fields}};
}

FirestoreClient::FirestoreClient(QNetworkAccessManager *network, AuthClient *auth)
    : m_network(network)
    , m_auth(auth)
{}

FirestoreClient::~FirestoreClient()
{
    *m_alive = false;
}

void FirestoreClient::setEndpoints(std::shared_ptr<const Endpoints> endpoints)
{
    // Requests already started keep the URL they were built with; later calls use the new
    // endpoints.
    m_endpoints = std::move(endpoints);
}

std::optional<Error> FirestoreClient::noApp() const
{
    if (m_endpoints)
        return std::nullopt;
    return noAppError();
}

QString FirestoreClient::quoteFieldPath(const QString &field)
{
    static const QRegularExpression simple(QStringLiteral("^[A-Za-z_][A-Za-z0-9_]*$"));
    if (simple.match(field).hasMatch())
        return field;
    QString quoted = field;
    // Backslashes are doubled first; in the other order, the ones added in front of backticks
    // would be doubled too.
    quoted.replace(QLatin1Char('\\'), QLatin1String("\\\\"));
    quoted.replace(QLatin1Char('`'), QLatin1String("\\`"));
    return QLatin1Char('`') + quoted + QLatin1Char('`');
}

Error FirestoreClient::errorFromAnswer(const HttpAnswer &answer)
{
    if (!answer.answered())
        return {"unavailable",
                "The service is currently unavailable: " + answer.errorString.toStdString()};
    const GoogleError google = googleError(answer.body);
    // The body's status wins because one HTTP status can stand for several: 400 with
    // FAILED_PRECONDITION gives "failed-precondition", where the table alone would give
    // "invalid-argument".
    const std::string code =
        google.status.empty() ? codeFromHttp(answer.status) : codeFromStatus(google.status);
    std::string message = google.message;
    if (message.empty())
        message = "The database answered with status " + std::to_string(answer.status) + ".";
    return {code, message};
}

void FirestoreClient::withToken(std::function<void(std::optional<Error>, QString)> next)
{
    // With nobody signed in, next runs right here, before withToken returns.
    if (!m_auth->currentUser())
        return next(std::nullopt, QString());
    m_auth->getIdToken(false, [alive = std::weak_ptr<bool>(m_alive),
                               next = std::move(next)](Result<QString> token) {
        // Checked before next is called, because the callback from send() uses the client. The
        // weak pointer expires when the client's own m_alive is destroyed.
        if (alive.expired())
            return;
        if (!token.ok()) {
            // Signed out in the meantime: the request goes as anyone's would.
            if (token.error().code == contract::firebase_auth::kNoCurrentUser)
                return next(std::nullopt, QString());
            return next(token.error(), QString());
        }
        next(std::nullopt, token.value());
    });
}

void FirestoreClient::send(const QUrl &url, const QByteArray &verb, const QByteArray &body,
                           std::function<void(Result<HttpAnswer>)> done)
{
    // Capturing this is enough here: withToken calls back either at once or after checking that
    // the client still exists. A token error ends the request before anything is sent.
    withToken([this, url, verb, body, done = std::move(done)](std::optional<Error> error,
                                                              QString token) mutable {
        if (error)
            return done(*error);
        QNetworkRequest request = jsonRequest(url);
        if (!token.isEmpty())
            request.setRawHeader("Authorization", "Bearer " + token.toUtf8());
        sendRequest(m_network, request, verb, body,
                    [alive = std::weak_ptr<bool>(m_alive), done = std::move(done)](HttpAnswer a) {
                        if (!alive.expired())
                            done(std::move(a));
                    });
    });
}

void FirestoreClient::getDocument(const QString &path, DocumentDone done)
{
    if (auto error = noApp())
        return done(*error);
    send(m_endpoints->firestoreDocument(path), "GET", QByteArray(),
         [path, done = std::move(done)](Result<HttpAnswer> sent) {
             if (!sent.ok())
                 return done(sent.error());
             const HttpAnswer &answer = sent.value();
             // Both signs are required. A 404 whose body lacks this status did not come from a
             // document lookup that Firestore answered, and goes on to become an error.
             if (answer.status == 404 && googleError(answer.body).status == "NOT_FOUND") {
                 Document missing;
                 // The answer holds no document, so the id comes from the requested path.
                 missing.id = lastSegment(path);
                 return done(std::move(missing));
             }
             if (!answer.success())
                 return done(errorFromAnswer(answer));
             const json doc = parseJson(answer.body);
             // Catches std::exception rather than ValueError alone, since the JSON library throws
             // its own types, for instance when "name" is not a string.
             try {
                 if (!doc.is_object())
                     throw ValueError("The document is not a JSON object.");
                 return done(documentFromJson(doc));
             } catch (const std::exception &e) {
                 return done(Error{"data-loss", std::string("Unreadable document: ") + e.what()});
             }
         });
}

// Completion of a write whose answer carries nothing the caller needs: success or the error.
std::function<void(Result<HttpAnswer>)> FirestoreClient::answerWithoutContent(Done done)
{
    return [done = std::move(done)](Result<HttpAnswer> sent) {
        if (!sent.ok())
            return done(sent.error());
        if (!sent.value().success())
            return done(errorFromAnswer(sent.value()));
        done(std::nullopt);
    };
}

void FirestoreClient::setDocument(const QString &path, const json &fields, Done done)
{
    if (auto error = noApp())
        return done(*error);
    json body;
    try {
        // Converted before sending, so a value Firestore cannot hold is reported without any
        // request.
        body = {{"fields", toFirestoreFields(fields)}};
    } catch (const ValueError &e) {
        return done(Error{"invalid-argument", e.what()});
    }
    // A PATCH without an update mask replaces the whole document: stored fields missing from the
    // new ones are lost, and an absent document is created.
    send(m_endpoints->firestoreDocument(path), "PATCH", QByteArray::fromStdString(body.dump()),
         answerWithoutContent(std::move(done)));
}

void FirestoreClient::updateField(const QString &path, const QString &field, const json &value,
                                  Done done)
{
    if (auto error = noApp())
        return done(*error);
    if (field.isEmpty())
        return done(Error{"invalid-argument", "The field name is empty."});
    json body;
    try {
        // The body takes the raw name as a JSON key, while the mask below takes the quoted path.
        // For "a.b" both then mean one field of that name; unquoted, the mask would mean field b
        // inside map a.
        body = {{"fields", {{field.toStdString(), toFirestoreValue(value)}}}};
    } catch (const ValueError &e) {
        return done(Error{"invalid-argument", e.what()});
    }
    QUrl url = m_endpoints->firestoreDocument(path);
    QUrlQuery query;
    // Encoded by hand because QUrlQuery leaves a "+" as it stands, which a server may read as a
    // space: "a+b" is quoted and then sent as %60a%2Bb%60.
    query.addQueryItem(QStringLiteral("updateMask.fieldPaths"),
                       QString::fromLatin1(QUrl::toPercentEncoding(quoteFieldPath(field))));
    // Without this precondition the PATCH would create a missing document holding just this one
    // field.
    query.addQueryItem(QStringLiteral("currentDocument.exists"), QStringLiteral("true"));
    url.setQuery(query);
    send(url, "PATCH", QByteArray::fromStdString(body.dump()),
         answerWithoutContent(std::move(done)));
}

void FirestoreClient::queryOrderedLimited(const QString &collectionPath,
                                          const QString &orderByField, bool descending, int limit,
                                          QueryDone done)
{
    if (auto error = noApp())
        return done(*error);
    QStringList segments = collectionPath.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    // Paths alternate collection and document, so a collection has an odd number of segments:
    // "users/u1/records" has three, while "users/u1" names a document.
    if (segments.isEmpty() || segments.size() % 2 == 0)
        return done(Error{"invalid-argument",
                          "\"" + collectionPath.toStdString() + "\" is not a collection path."});
    if (limit < 0)
        return done(Error{"invalid-argument", "The query limit is negative."});
    // The query runs under the parent and names the collection separately: "users/u1/records"
    // splits into "users/u1" and "records". For a top-level collection the parent path is empty.
    const QString collectionId = segments.takeLast();
    json structured = {
        {"from", json::array({{{"collectionId", collectionId.toStdString()}}})},
        {"orderBy",
         json::array({{{"field", {{"fieldPath", quoteFieldPath(orderByField).toStdString()}}},
                       {"direction", descending ? "DESCENDING" : "ASCENDING"}}})},
        {"limit", limit}};
    const json body = {{"structuredQuery", std::move(structured)}};
    const QString parent = segments.join(QLatin1Char('/'));
    send(m_endpoints->firestoreDocument(parent, QStringLiteral(":runQuery")), "POST",
         QByteArray::fromStdString(body.dump()), [done = std::move(done)](Result<HttpAnswer> sent) {
             if (!sent.ok())
                 return done(sent.error());
             const HttpAnswer &answer = sent.value();
             if (!answer.success())
                 return done(errorFromAnswer(answer));
             const json items = parseJson(answer.body);
             if (!items.is_array())
                 return done(Error{"data-loss", "The query's answer is not a JSON array."});
             std::vector<Document> documents;
             try {
                 // Entries without a document, such as one with just a read time, are skipped, so
                 // a query without matches gives an empty list. One unreadable document fails the
                 // whole query instead of silently shortening the result.
                 for (const json &item : items) {
                     if (item.is_object() && item.contains("document"))
                         documents.push_back(documentFromJson(item.at("document")));
                 }
             } catch (const std::exception &e) {
                 return done(Error{"data-loss", std::string("Unreadable document: ") + e.what()});
             }
             done(std::move(documents));
         });
}

} // namespace quillory::firebase
