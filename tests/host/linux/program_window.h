// The whole program on the X display as a person uses it: clicks and keys through the X server
// (xdotool), and what the window shows read from grabs of it with tesseract. Shared by the tests
// that start the real program.
#pragma once

#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QProcess>
#include <QRect>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>

#include <cstdlib>
#include <functional>

namespace quillory::testsupport {

struct Word
{
    QString text;
    QRect box; // in window coordinates
    int line = 0;
};

inline QString run(const QString &program, const QStringList &arguments)
{
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForFinished(-1) || process.exitCode() != 0)
        return {};
    return QString::fromUtf8(process.readAllStandardOutput());
}

// Lower-case letters only: the reading may differ in apostrophes and spacing.
inline QString letters(const QString &text)
{
    QString out;
    for (const QChar c : text.toLower())
        if (c.isLetter())
            out += c;
    return out;
}

// Lower-case letters and digits: what a reading of a figure must keep.
inline QString lettersAndDigits(const QString &text)
{
    QString out;
    for (const QChar c : text.toLower())
        if (c.isLetterOrNumber())
            out += c;
    return out;
}

class ProgramWindow
{
public:
    explicit ProgramWindow(const QRect &rect)
        : m_rect(rect)
    {}

    QImage grab() const
    {
        return QGuiApplication::primaryScreen()
            ->grabWindow(0, m_rect.x(), m_rect.y(), m_rect.width(), m_rect.height())
            .toImage();
    }

    // The words tesseract reads in the window, with their boxes. The grab is read twice: as it
    // is, and cut to black and white, which is what makes dark text on the accent colour
    // readable (and loses light text on it).
    QList<Word> read() const
    {
        // Twice the size: the interface's 15-20 px text reads far better that way.
        QImage gray = grab().convertToFormat(QImage::Format_Grayscale8);
        gray = gray.scaled(gray.size() * 2, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        QImage cut = gray;
        for (int y = 0; y < cut.height(); ++y) {
            uchar *row = cut.scanLine(y);
            for (int x = 0; x < cut.width(); ++x)
                row[x] = row[x] < 100 ? 0 : 255;
        }
        return readImage(gray) + readImage(cut);
    }

    QList<Word> readImage(const QImage &picture) const
    {
        const QString file = m_dir.filePath("grab.png");
        if (!picture.save(file))
            return {};
        const QString tsv = run("tesseract", {file, "stdout", "--psm", "11", "tsv"});
        QList<Word> words;
        for (const QString &row : tsv.split('\n')) {
            const QStringList c = row.split('\t');
            // level page block paragraph line word left top width height confidence text
            if (c.size() < 12 || c[0] != "5" || c[11].trimmed().isEmpty())
                continue;
            const QRect box(c[6].toInt() / 2, c[7].toInt() / 2, c[8].toInt() / 2, c[9].toInt() / 2);
            words << Word{c[11].trimmed(), box,
                          c[2].toInt() * 10000 + c[3].toInt() * 100 + c[4].toInt()};
        }
        return words;
    }

    // A toast as a person spots it: a dark box drawn over the light screen, light text inside.
    // Its bounds are those of the long runs of dark pixels (text is made of short ones); the
    // box's inside is read as a single line, turned dark on light.
    // `psm` 6 reads toasts stacked one above the other, as one block of lines.
    QString readToast(const QString &psm = QStringLiteral("7")) const
    {
        const QImage gray = grab().convertToFormat(QImage::Format_Grayscale8);
        QRect box;
        for (int y = 0; y < gray.height(); ++y) {
            const uchar *row = gray.constScanLine(y);
            int run = 0;
            for (int x = 0; x < gray.width(); ++x) {
                run = row[x] < 80 ? run + 1 : 0;
                if (run >= 40)
                    box |= QRect(x - run + 1, y, run, 1);
            }
        }
        if (box.isEmpty())
            return {};
        QImage inside = gray.copy(box.adjusted(-2, -2, 2, 2));
        inside.invertPixels();
        inside = inside.scaled(inside.size() * 3, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        const QString file = m_dir.filePath("toast.png");
        if (!inside.save(file))
            return {};
        return run("tesseract", {file, "stdout", "--psm", psm}).simplified();
    }

    static QString text(const QList<Word> &words)
    {
        QStringList all;
        for (const Word &w : words)
            all << w.text;
        return all.join(' ');
    }

    void click(const QPoint &at) const
    {
        const QPoint p = m_rect.topLeft() + at;
        run("xdotool",
            {"mousemove", "--sync", QString::number(p.x()), QString::number(p.y()), "click", "1"});
    }

    void type(const QString &text) const { run("xdotool", {"type", "--delay", "40", text}); }

    // A key as xdotool names it ("Escape", "Return"), to the window with the keyboard focus.
    void key(const QString &name) const { run("xdotool", {"key", name}); }

    // Turns the mouse wheel over `at` (positive: down).
    void scroll(const QPoint &at, int steps) const
    {
        const QPoint p = m_rect.topLeft() + at;
        QStringList args{"mousemove", "--sync", QString::number(p.x()), QString::number(p.y())};
        for (int i = 0; i < std::abs(steps); ++i)
            args << "click" << (steps > 0 ? "5" : "4");
        run("xdotool", args);
    }

    QRect rect() const { return m_rect; }

    // The window read until a word satisfies `match` at the same place twice in a row; nothing
    // when that never happens, or `program` ends first.
    QList<Word> readSettled(const std::function<bool(const Word &)> &match,
                            const QProcess &program) const
    {
        QRect last;
        for (int i = 0; i < 60 && program.state() == QProcess::Running; ++i) {
            const QList<Word> words = read();
            QRect now;
            for (const Word &w : words)
                if (now.isNull() && match(w))
                    now = w.box;
            if (!now.isNull() && now == last)
                return words;
            last = now;
            QTest::qWait(200);
        }
        return {};
    }

private:
    QRect m_rect;
    QTemporaryDir m_dir;
};

} // namespace quillory::testsupport
