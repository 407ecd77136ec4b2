/*
 * Turns Firebase app options into the addresses that REST and gRPC requests go to. AppOptions
 * reads and writes the options as JSON; Endpoints keeps a copy and builds each address on demand.
 * For REST, an emulator host wins over the common service origin, and that over Google's own
 * hosts, while the listen target has a setting of its own. The constructor accepts whatever it is
 * given, so validate() should have returned an empty string before the built addresses are relied
 * on.
 */
#include "firebase_app.h"

#include "quillory/contract/channels.h"

#include <QStringList>
#include <QUrlQuery>

namespace quillory::firebase {

namespace {
namespace core = contract::firebase_core;

// A missing key and a value that isn't text both give an empty string, which Endpoints treats as
// an option that is not set.
QString stringAt(const nlohmann::json &j, const char *key)
{
    if (!j.is_object())
        return {};
    const auto it = j.find(key);
    if (it == j.end() || !it->is_string())
        return {};
    return QString::fromStdString(it->get<std::string>());
}

QString encodedSegments(const QString &path)
{
    // Encodes each segment separately so that the slashes between them survive: "a b//c" becomes
    // "a%20b/c", with the empty segment dropped.
    QStringList out;
    for (const QString &segment : path.split(QLatin1Char('/'), Qt::SkipEmptyParts))
        out << QString::fromLatin1(QUrl::toPercentEncoding(segment));
    return out.join(QLatin1Char('/'));
}

QString withoutTrailingSlash(QString s)
{
    while (s.endsWith(QLatin1Char('/')))
        s.chop(1);
    return s;
}
} // namespace

AppOptions AppOptions::fromJson(const nlohmann::json &j)
{
    AppOptions o;
    o.apiKey = stringAt(j, core::kApiKey);
    o.appId = stringAt(j, core::kAppId);
    o.messagingSenderId = stringAt(j, core::kMessagingSenderId);
    o.projectId = stringAt(j, core::kProjectId);
    o.authDomain = stringAt(j, core::kAuthDomain);
    o.databaseURL = stringAt(j, core::kDatabaseUrl);
    o.storageBucket = stringAt(j, core::kStorageBucket);
    o.serviceOrigin = stringAt(j, core::kServiceOrigin);
    o.authEmulatorHost = stringAt(j, core::kAuthEmulatorHost);
    o.firestoreEmulatorHost = stringAt(j, core::kFirestoreEmulatorHost);
    o.storageEmulatorHost = stringAt(j, core::kStorageEmulatorHost);
    o.listenOrigin = stringAt(j, core::kListenOrigin);
    return o;
}

nlohmann::json AppOptions::toJson() const
{
    return {{core::kApiKey, apiKey.toStdString()},
            {core::kAppId, appId.toStdString()},
            {core::kMessagingSenderId, messagingSenderId.toStdString()},
            {core::kProjectId, projectId.toStdString()},
            {core::kAuthDomain, authDomain.toStdString()},
            {core::kDatabaseUrl, databaseURL.toStdString()},
            {core::kStorageBucket, storageBucket.toStdString()},
            {core::kServiceOrigin, serviceOrigin.toStdString()},
            {core::kAuthEmulatorHost, authEmulatorHost.toStdString()},
            {core::kFirestoreEmulatorHost, firestoreEmulatorHost.toStdString()},
            {core::kStorageEmulatorHost, storageEmulatorHost.toStdString()},
            {core::kListenOrigin, listenOrigin.toStdString()}};
}

Endpoints::Endpoints(AppOptions options)
    : m_options(std::move(options))
{
    // The builders append paths that start with a slash, so one left here would be doubled. It
    // also lets validate() accept an origin that was written with a final slash.
    m_options.serviceOrigin = withoutTrailingSlash(m_options.serviceOrigin);
}

// Returns the first problem found as text, or an empty string when the options can be used.
std::string Endpoints::validate() const
{
    if (m_options.apiKey.isEmpty())
        return "The Firebase options lack an API key.";
    if (m_options.projectId.isEmpty())
        return "The Firebase options lack a project id.";
    if (!m_options.serviceOrigin.isEmpty()) {
        const QUrl origin(m_options.serviceOrigin);
        if (!origin.path().isEmpty() || origin.hasQuery())
            return "The service origin must be a scheme, a host and a port only.";
        if (auto refusal = addressRefusal(origin); !refusal.empty())
            return refusal;
    }
    for (const QString *host : {&m_options.authEmulatorHost, &m_options.firestoreEmulatorHost,
                                &m_options.storageEmulatorHost}) {
        if (host->isEmpty())
            continue;
        // The scheme is added only so that QUrl can parse the value. "localhost:9099" passes,
        // while plain "localhost" is refused because port() gives -1.
        const QUrl url(QStringLiteral("http://") + *host);
        if (!url.isValid() || !url.path().isEmpty() || url.hasQuery() || url.port() < 0)
            return "The emulator host \"" + host->toStdString() + "\" must be a host and a port.";
        if (auto refusal = addressRefusal(url); !refusal.empty())
            return refusal;
    }
    // Resolves the target once just to bring its errors forward; the result itself is discarded.
    if (auto target = listenTarget(); !target.ok())
        return target.error().message;
    return {};
}

Result<Endpoints::ListenTarget> Endpoints::listenTarget() const
{
    if (m_options.listenOrigin.isEmpty()) {
        // The emulator serves gRPC on the port of its REST API, in the clear.
        if (!m_options.firestoreEmulatorHost.isEmpty())
            return ListenTarget{m_options.firestoreEmulatorHost.toStdString(), false};
        return ListenTarget{"firestore.googleapis.com:443", true};
    }
    const QUrl origin(withoutTrailingSlash(m_options.listenOrigin));
    const bool tls = origin.scheme() == QLatin1String("https");
    // Plain http has to name its port, whereas https may leave it out and gets 443 below. Any
    // scheme other than these two is refused.
    if (!origin.isValid() || origin.host().isEmpty() || !origin.path().isEmpty() ||
        origin.hasQuery() || (!tls && origin.scheme() != QLatin1String("http")) ||
        (!tls && origin.port() < 0))
        return Error{core::kInvalidArgument,
                     "The listen origin \"" + m_options.listenOrigin.toStdString() +
                         "\" must be http://HOST:PORT or https://HOST:PORT."};
    if (auto refusal = addressRefusal(origin); !refusal.empty())
        return Error{core::kInvalidArgument, refusal};
    QString host = origin.host();
    // QUrl::host() gives an IPv6 address without its brackets. They are put back so that the port
    // stays distinct: "::1" with port 8080 becomes "[::1]:8080".
    if (host.contains(QLatin1Char(':')))
        host = '[' + host + ']';
    return ListenTarget{(host + ':' + QString::number(origin.port(443))).toStdString(), tls};
}

QString Endpoints::base(const QString &emulatorHost, const char *googleHost) const
{
    // Emulators are reached over plain http, and their setting is tested first so that it
    // overrides a service origin.
    if (!emulatorHost.isEmpty())
        return QStringLiteral("http://") + emulatorHost;
    if (m_options.serviceOrigin.isEmpty())
        return QStringLiteral("https://") + QLatin1String(googleHost);
    return m_options.serviceOrigin;
}

QString Endpoints::authBase(const char *googleHost) const
{
    // The Auth emulator, like one origin for every service, keeps Google's host as the first
    // path segment.
    if (m_options.authEmulatorHost.isEmpty() && m_options.serviceOrigin.isEmpty())
        return base({}, googleHost);
    // With the emulator at localhost:9099, a token request's path starts with
    // /securetoken.googleapis.com, so one host can tell the two services apart.
    return base(m_options.authEmulatorHost, googleHost) + '/' + QLatin1String(googleHost);
}

QUrl Endpoints::identityToolkit(const QString &method) const
{
    QUrl url(authBase("identitytoolkit.googleapis.com") + "/v1/accounts:" + method);
    url.setQuery(QStringLiteral("key=") + QUrl::toPercentEncoding(m_options.apiKey));
    return url;
}

QUrl Endpoints::secureToken() const
{
    QUrl url(authBase("securetoken.googleapis.com") + "/v1/token");
    url.setQuery(QStringLiteral("key=") + QUrl::toPercentEncoding(m_options.apiKey));
    return url;
}

QString Endpoints::firestoreName(const QString &path) const
{
    QString name = "projects/" + m_options.projectId + "/databases/(default)/documents";
    // This is a resource name and not a URL, so nothing is percent-encoded. "/users//u1/" is
    // tidied to "users/u1", and an empty path names the documents root.
    const QString trimmed = path.split(QLatin1Char('/'), Qt::SkipEmptyParts).join('/');
    if (!trimmed.isEmpty())
        name += '/' + trimmed;
    return name;
}

QUrl Endpoints::firestoreDocument(const QString &path, const QString &suffix) const
{
    QString encoded = base(m_options.firestoreEmulatorHost, "firestore.googleapis.com") +
                      "/v1/projects/" +
                      QString::fromLatin1(QUrl::toPercentEncoding(m_options.projectId)) +
                      "/databases/(default)/documents";
    const QString segments = encodedSegments(path);
    if (!segments.isEmpty())
        encoded += '/' + segments;
    // Appended as it stands, so the caller has to supply a suffix that is already encoded.
    encoded += suffix;
    // The text is already encoded, and fromEncoded() keeps it from being encoded twice. In strict
    // mode a malformed address gives an invalid QUrl instead of a repaired one.
    return QUrl::fromEncoded(encoded.toLatin1(), QUrl::StrictMode);
}

QUrl Endpoints::storageMedia(const QString &objectPath) const
{
    // Unlike a Firestore path, the object path is encoded as a single segment, slashes included:
    // "photos/a.png" becomes "photos%2Fa.png". alt=media asks for the object's content instead of
    // its metadata.
    const QString encoded =
        base(m_options.storageEmulatorHost, "firebasestorage.googleapis.com") + "/v0/b/" +
        QString::fromLatin1(QUrl::toPercentEncoding(m_options.storageBucket)) + "/o/" +
        QString::fromLatin1(QUrl::toPercentEncoding(objectPath)) + "?alt=media";
    return QUrl::fromEncoded(encoded.toLatin1(), QUrl::StrictMode);
}

} // namespace quillory::firebase
