// An X display's clipboard as another program sees it, through xclip: what it offers, and a
// program that owns it with some content.
#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTest>

namespace quillory::testsupport {

// What the clipboard of `display` (DISPLAY's when empty) offers as `target` (the text when empty).
inline QByteArray xclipRead(const QString &display = {}, const QString &target = {})
{
    QStringList args;
    if (!display.isEmpty())
        args << "-display" << display;
    args << "-selection"
         << "clipboard"
         << "-o";
    if (!target.isEmpty())
        args << "-t" << target;
    QProcess xclip;
    xclip.start("xclip", args);
    if (!xclip.waitForFinished(10000))
        return {};
    return xclip.readAllStandardOutput();
}

// Another program owning a display's clipboard with some content; ours to end, by its PID.
class XclipCopy
{
public:
    XclipCopy(const QString &display, const QByteArray &bytes, const QString &type = {})
    {
        QStringList args{"-display", display, "-selection", "clipboard", "-i", "-quiet"};
        if (!type.isEmpty())
            args << "-t" << type;
        m_process.start("xclip", args);
        m_process.waitForStarted();
        m_process.write(bytes);
        // Written now: the test then waits on the programs, not in an event loop that would.
        m_process.waitForBytesWritten(10000);
        m_process.closeWriteChannel();
        // xclip owns the clipboard once it has read all of its input.
        QTest::qWait(300);
    }
    ~XclipCopy()
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        m_process.kill();
        m_process.waitForFinished(5000);
    }
    XclipCopy(const XclipCopy &) = delete;
    XclipCopy &operator=(const XclipCopy &) = delete;

private:
    QProcess m_process;
};

} // namespace quillory::testsupport
