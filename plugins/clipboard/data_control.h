// The clipboard of a Wayland session through the compositor's data-control protocol, which
// wlroots-based compositors and KDE's offer: unlike the core protocol, it tells a client of every
// new selection and lets it read and set the selection without having the keyboard focus. It has
// its own connection to the compositor, read when its socket has something (no timer, no
// polling); every transfer goes through a pipe read or written as it becomes ready, so the program
// never waits on another program.
#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace quillory::plugins {

class DataControl
{
public:
    // The compositor named by WAYLAND_DISPLAY with a data-control manager and a seat; null where
    // there is none (no Wayland session, or a compositor without the protocol, such as GNOME's).
    static std::unique_ptr<DataControl> connect();
    ~DataControl();
    DataControl(const DataControl &) = delete;
    DataControl &operator=(const DataControl &) = delete;

    // Called after each new selection of the seat, by any program or by this one; also when the
    // selection is cleared.
    void onSelectionChanged(std::function<void()> changed);

    // False once the compositor closed the connection or the seat is gone.
    bool usable() const;

    // The MIME types of the current selection; empty when there is none.
    QStringList mimeTypes() const;

    using Received = QMap<QString, QByteArray>;
    // Reads `types` of the current selection; `done` gets each type that was read with its bytes
    // (a type the selection does not offer is left out). When the selection changes before every
    // transfer has ended, the reads are abandoned and `done` gets std::nullopt, as it does when
    // the connection is lost.
    void receive(const QStringList &types, std::function<void(std::optional<Received>)> done);

    // Makes this program the owner of the selection, offering each type with its bytes until
    // another program takes the selection. False when the connection is gone.
    bool setSelection(const QList<std::pair<QString, QByteArray>> &formats);

private:
    struct Private;
    explicit DataControl(std::unique_ptr<Private> d);
    std::unique_ptr<Private> d;
};

} // namespace quillory::plugins
