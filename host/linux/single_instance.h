#pragma once

#include <QByteArray>
#include <QLocalServer>
#include <QString>

#include <functional>

namespace quillory::host {

// One program per desktop session: the first start listens on a local socket named after the
// session; a later start hands its request to the first over that socket and ends.
class SingleInstance
{
public:
    // What a later start asks of the running one.
    static constexpr char kShow[] = "show";
    static constexpr char kStartHidden[] = "start-hidden";

    // `socketPath` empty: the session's own (see sessionSocketPath()).
    explicit SingleInstance(QString socketPath = {});
    ~SingleInstance();

    // True when another start of this session runs and was handed `request`: this one ends
    // then. Otherwise this start becomes the one that listens.
    bool handOver(const QByteArray &request);
    // Each request a later start hands over.
    void onRequest(std::function<void(const QByteArray &request)> handler);

    // In $XDG_RUNTIME_DIR (private to the user), named after the display: two X or Wayland
    // sessions of one user each have their own program.
    static QString sessionSocketPath();

private:
    QString m_path;
    QLocalServer m_server;
    std::function<void(const QByteArray &)> m_handler;
};

} // namespace quillory::host
