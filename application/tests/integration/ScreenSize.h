#pragma once
// The X screen's size for a program test: changed with xrandr (the RANDR extension the test
// sessions' Xvfb has) and put back as it was when the test ends, also when it fails, so that the
// tests after it find the screen they expect.

#include <QProcess>
#include <QRegularExpression>
#include <QSize>
#include <QString>
#include <QStringList>

namespace screensize {

// xrandr's answer (its output and its errors); status: its exit status, -1 when it did not end.
inline QString xrandr(const QStringList& args, int* status = nullptr)
{
    QProcess p;
    p.start(QStringLiteral("xrandr"), args);
    p.waitForFinished(60000);
    if (status)
        *status = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    return QString::fromUtf8(p.readAllStandardOutput()) + QString::fromUtf8(p.readAllStandardError());
}

// The screen's size, output and mode as they are now, put back when it goes.
class Kept {
public:
    Kept()
    {
        const QString now = xrandr({});
        const QRegularExpression current(QStringLiteral("current (\\d+) x (\\d+)"));
        const QRegularExpression output(QStringLiteral("^(\\S+) connected"), QRegularExpression::MultilineOption);
        const QRegularExpression mode(QStringLiteral("^\\s+(\\S+)\\s+[0-9.]+\\*"), QRegularExpression::MultilineOption);
        const auto c = current.match(now), o = output.match(now), m = mode.match(now);
        if (c.hasMatch() && o.hasMatch() && m.hasMatch()) {
            size_ = c.captured(1) + QLatin1Char('x') + c.captured(2);
            output_ = o.captured(1);
            mode_ = m.captured(1);
        }
    }
    ~Kept()
    {
        if (!valid())
            return;
        xrandr({QStringLiteral("--fb"), size_});
        xrandr({QStringLiteral("--output"), output_, QStringLiteral("--mode"), mode_});
        if (!added_.isEmpty()) {
            xrandr({QStringLiteral("--delmode"), output_, added_});
            xrandr({QStringLiteral("--rmmode"), added_});
        }
    }
    Kept(const Kept&) = delete;
    Kept& operator=(const Kept&) = delete;
    bool valid() const { return !size_.isEmpty(); }
    QString size() const { return size_; }

    // The output shows a mode of this size, the whole screen at that size as a small monitor
    // makes it; xrandr's answer when it did not.
    QString showMode(const QSize& size)
    {
        const QString w = QString::number(size.width()), h = QString::number(size.height());
        const QString name = QStringLiteral("glimtra-test-%1x%2").arg(w, h);
        if (added_.isEmpty()) {
            xrandr({QStringLiteral("--newmode"), name, QStringLiteral("0"), w, w, w, w, h, h, h, h});
            xrandr({QStringLiteral("--addmode"), output_, name});
            added_ = name;
        }
        const QString said = xrandr({QStringLiteral("--output"), output_, QStringLiteral("--mode"), name});
        return xrandr({}).contains(QStringLiteral("current %1 x %2").arg(w, h)) ? QString() : said;
    }

private:
    QString size_, output_, mode_, added_;
};

} // namespace screensize
