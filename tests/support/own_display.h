// An X server of the test's own (Xvfb), for a test that needs a second display: a second
// clipboard, as a second computer has. The test's process ends it, by its PID. Header only, for
// Qt Test suites (the rest of this folder is Qt-free).
#pragma once

#include <QProcess>
#include <QString>
#include <QTest>

namespace quillory::testsupport {

class OwnDisplay
{
public:
    OwnDisplay()
    {
        m_process.start("Xvfb",
                        {"-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp"});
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
