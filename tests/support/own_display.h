// An X server of the test's own (Xvfb), for a test that needs a second display: a second
// clipboard, as a second computer has. The test's process ends it, by its PID. Header only, for
// Qt Test suites (the rest of this folder is Qt-free).
#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTest>


namespace quillory::testsupport {

class OwnDisplay
{
public:
    OwnDisplay()
    {
        QStringList arguments{"-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp"};
        // In a network namespace of its own the server cannot see the machine's other X servers'
        // abstract sockets: it would take a number in use and remove that server's socket file
        // when it ends. There (whoever enters such a namespace sets QUILLORY_IN_OWN_NETWORK=1) it
        // listens on the namespace's abstract socket alone.
        if (qEnvironmentVariable("QUILLORY_IN_OWN_NETWORK") == "1")
            arguments << "-nolisten" << "unix";
        m_process.start("Xvfb", arguments);
        QByteArray number;
        (void)QTest::qWaitFor(
            [&] {
                number += m_process.readAllStandardOutput();
                return number.contains('\n');
            },
            20000);
        m_display = ":" + QString::fromLatin1(number.trimmed());
    }
    ~OwnDisplay()
    {
        m_process.terminate();
        if (!m_process.waitForFinished(5000)) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }
    OwnDisplay(const OwnDisplay &) = delete;
    OwnDisplay &operator=(const OwnDisplay &) = delete;

    // ":N"; check ok() first.
    QString name() const { return m_display; }
    bool ok() const { return m_display.size() > 1; }

private:
    QProcess m_process;
    QString m_display;
};

} // namespace quillory::testsupport
