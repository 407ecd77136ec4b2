// The network rules of the module and the plug-ins. ID tokens travel in every request to the
// cloud store, so a request goes out only over HTTPS, or over plain HTTP to a loopback host where
// nothing leaves the machine: both sides check every address with isAllowedAddress() right before
// sending, and word their refusal in their own terms. Both tell a broken transfer from a refused
// status the same way.
#pragma once

#include <QNetworkReply>
#include <QString>
#include <QUrl>

namespace quillory::contract {

// "localhost" (any case) or a loopback address (127.0.0.0/8, ::1).
bool isLoopbackHost(const QString &host);

// A valid address with a host, and HTTPS, or HTTP to a loopback host.
bool isAllowedAddress(const QUrl &url);

// True when the connection or the transfer broke, as opposed to an HTTP error status (which Qt
// reports as a reply error too: 400 as ProtocolInvalidOperationError, 404 as
// ContentNotFoundError, ...). A broken transfer is "network-request-failed" or "unavailable";
// a status is the service's answer.
bool isTransferFailure(QNetworkReply::NetworkError error);

} // namespace quillory::contract
