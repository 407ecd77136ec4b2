// What a network client of its own costs each cloud function call: pasteText to quillory-server on
// loopback, with a new QNetworkAccessManager for every call (a new connection and a new network
// thread) against one client shared by every call (the connection kept alive), alternating so
// that both see the same load.
//
//   build/bin/bench_function_client [calls=200]
#include "local_server.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

using namespace quillory::testsupport;

namespace {

double quantile(std::vector<double> v, double q)
{
    std::sort(v.begin(), v.end());
    const double at = q * double(v.size() - 1);
    const size_t low = size_t(at);
    const size_t high = std::min(low + 1, v.size() - 1);
    return v[low] + (v[high] - v[low]) * (at - double(low));
}

std::string loadAverage()
{
    std::ifstream in("/proc/loadavg");
    std::string one;
    in >> one;
    return one;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int calls = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
    std::printf("load average at start: %s\n", loadAverage().c_str());
    LocalServerOptions options;
    options.logFile = "/dev/null";
    LocalServer server(options);
    const TestUser user = server.createVerifiedUser("calls@example.com", "Secret-pass1");
    // Room for every call: the oldest paste goes when the account is full.
    const std::string target = "/v1/projects/" + server.projectId() +
                               "/databases/(default)/documents/users/" + user.localId;
    httpRequest(
        server.port(), "PATCH", target,
        {{"authorization", "Bearer " + user.idToken}, {"content-type", "application/json"}},
        R"({"fields":{"storageUsed":{"doubleValue":0},"autoDeleteWhenFull":{"booleanValue":true}}})");

    QNetworkRequest request(
        QUrl(QString::fromStdString(server.functionsBase()) + QStringLiteral("/pasteText")));
    request.setRawHeader("authorization", "Bearer " + QByteArray::fromStdString(user.idToken));
    request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json; charset=utf-8");
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::ManualRedirectPolicy);
    const QByteArray body = R"({"textContent":")" + QByteArray(96, 'A') +
                            R"(","expireDate":1900000000000.0,"deviceId":"bench-device-1",)"
                            R"("deviceName":"bench"})";

    QNetworkAccessManager shared;
    const auto timeCall = [&](QNetworkAccessManager &client) {
        QElapsedTimer timer;
        timer.start();
        QNetworkReply *reply = client.post(request, body);
        QEventLoop loop;
        QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        loop.exec();
        const double ms = double(timer.nsecsElapsed()) / 1e6;
        if (reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() != 200)
            std::fprintf(stderr, "pasteText: %s\n", reply->readAll().constData());
        reply->deleteLater();
        return ms;
    };
    timeCall(shared); // warm-up: the shared connection is open from here on
    std::vector<double> own, kept;
    for (int i = 0; i < calls; ++i) {
        {
            auto client = std::make_unique<QNetworkAccessManager>();
            own.push_back(timeCall(*client));
        }
        kept.push_back(timeCall(shared));
    }
    std::printf("pasteText, %d calls each\n", calls);
    std::printf("client per call   median %.2f ms  p90 %.2f ms\n", quantile(own, 0.5),
                quantile(own, 0.9));
    std::printf("shared client     median %.2f ms  p90 %.2f ms\n", quantile(kept, 0.5),
                quantile(kept, 0.9));
    std::printf("load average at end: %s\n", loadAverage().c_str());
    return 0;
}
