// What the code under test prints on standard output while a capture lives: the module's console
// lines are part of its behaviour, so tests read them here.
#pragma once

#include <QString>
#include <QStringList>

#include <iostream>
#include <sstream>

namespace quillory::testsupport {

class ConsoleCapture
{
public:
    ConsoleCapture()
        : m_old(std::cout.rdbuf(m_out.rdbuf()))
    {}
    ~ConsoleCapture() { std::cout.rdbuf(m_old); }
    ConsoleCapture(const ConsoleCapture &) = delete;
    ConsoleCapture &operator=(const ConsoleCapture &) = delete;

    QString text() const { return QString::fromStdString(m_out.str()); }
    QStringList lines() const { return text().split('\n', Qt::SkipEmptyParts); }
    bool has(const QString &line) const { return lines().contains(line); }
    bool hasStartingWith(const QString &start) const
    {
        for (const QString &l : lines())
            if (l.startsWith(start))
                return true;
        return false;
    }

private:
    std::ostringstream m_out;
    std::streambuf *m_old;
};

} // namespace quillory::testsupport
