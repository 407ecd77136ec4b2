/*
 * Judges an address by its scheme and host text, and a reply error by its number, without keeping
 * state.
 */
#include "quillory/contract/network_rules.h"

#include <QHostAddress>

namespace quillory::contract {

bool isLoopbackHost(const QString &host)
{
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
        return true;
    // setAddress() parses literals only and looks nothing up, so other host names are refused.
    QHostAddress address;
    return address.setAddress(host) && address.isLoopback();
}

bool isAllowedAddress(const QUrl &url)
{
    if (!url.isValid() || url.host().isEmpty())
        return false;
    const QString scheme = url.scheme().toLower();
    return scheme == QLatin1String("https") ||
           (scheme == QLatin1String("http") && isLoopbackHost(url.host()));
}

bool isTransferFailure(QNetworkReply::NetworkError error)
{
    // Connection and proxy errors lie in 1 to 199; a 404 arrives as 203.
    const int e = static_cast<int>(error);
    return (e >= 1 && e < 200) || error == QNetworkReply::ProtocolUnknownError ||
           error == QNetworkReply::ProtocolFailure;
}

} // namespace quillory::contract
