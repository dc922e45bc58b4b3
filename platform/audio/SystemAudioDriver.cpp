#include "SystemAudioDriver.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSaveFile>
#include <QStandardPaths>
#include <QTimer>

namespace {

const QString kVersionKey = QStringLiteral("X-Glimtra-Driver-Version=");

// One argument of a desktop entry's Exec line.
QString quoteExecArgument(const QString& arg)
{
    static const QString reserved = QStringLiteral(" \t\n\"'\\><~|&;$*?#()`");
    bool needs = arg.isEmpty();
    for (QChar c : arg)
        if (reserved.contains(c))
            needs = true;
    QString out = arg;
    out.replace(QLatin1Char('%'), QStringLiteral("%%"));
    if (!needs)
        return out;
    QString q;
    for (QChar c : out) {
        if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') || c == QLatin1Char('\\'))
            q += QLatin1Char('\\');
        q += c;
    }
    return QLatin1Char('"') + q + QLatin1Char('"');
}

// A desktop entry's string values escape backslashes once more.
QString escapeEntryValue(const QString& v)
{
    QString out = v;
    out.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
    out.replace(QLatin1Char('\n'), QStringLiteral("\\n"));
    return out;
}

} // namespace

SystemAudioDriver::SystemAudioDriver(std::shared_ptr<AudioBackend> backend, QObject* parent)
    : QObject(parent), backend_(std::move(backend))
{
}

SystemAudioDriver::~SystemAudioDriver()
{
    if (child_) {
        child_->disconnect(this);
        if (child_->state() != QProcess::NotRunning) {
            child_->terminate();
            if (!child_->waitForFinished(2000))
                child_->kill();
            child_->waitForFinished(1000);
        }
        delete child_;
    }
}

QVersionNumber SystemAudioDriver::driverVersion()
{
    return QVersionNumber(1, 5, 1);
}

QString SystemAudioDriver::loginEntryPath()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation)
           + QStringLiteral("/autostart/glimtra-system-audio.desktop");
}

bool SystemAudioDriver::hasLoginEntry()
{
    return QFileInfo::exists(loginEntryPath());
}

std::optional<QVersionNumber> SystemAudioDriver::loginEntryVersion()
{
    QFile f(loginEntryPath());
    if (!f.open(QIODevice::ReadOnly | QIODevice::Text))
        return std::nullopt;
    while (!f.atEnd()) {
        const QString line = QString::fromUtf8(f.readLine()).trimmed();
        if (line.startsWith(kVersionKey)) {
            QVersionNumber v = QVersionNumber::fromString(line.mid(kVersionKey.size()));
            if (!v.isNull())
                return v;
        }
    }
    return std::nullopt;
}

QString SystemAudioDriver::commandProgram() const
{
    const auto cmds = backend_->systemAudioDeviceCommands(true);
    return cmds.isEmpty() ? QString() : cmds.first().program;
}

bool SystemAudioDriver::writeLoginEntry(const AudioDriverCommand& command, QString* error)
{
    QString exec = quoteExecArgument(command.program);
    for (const QString& a : command.arguments)
        exec += QLatin1Char(' ') + quoteExecArgument(a);
    const QString text = QStringLiteral("[Desktop Entry]\n"
                                        "Type=Application\n"
                                        "Name=%1\n"
                                        "Comment=Loads the sound device through which Glimtra HD records the computer's own sound\n"
                                        "Exec=%2\n"
                                        "Terminal=false\n"
                                        "NoDisplay=true\n"
                                        "X-GNOME-Autostart-enabled=true\n"
                                        "%3%4\n")
                             .arg(kSystemAudioDeviceName, escapeEntryValue(exec), kVersionKey,
                                  driverVersion().toString());
    const QString path = loginEntryPath();
    if (!QDir().mkpath(QFileInfo(path).absolutePath())) {
        if (error)
            *error = QStringLiteral("Cannot create the folder of %1").arg(path);
        return false;
    }
    QSaveFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(text.toUtf8()) < 0 || !f.commit()) {
        if (error)
            *error = QStringLiteral("Cannot write %1: %2").arg(path, f.errorString());
        return false;
    }
    return true;
}

bool SystemAudioDriver::removeLoginEntry(QString* error)
{
    const QString path = loginEntryPath();
    if (QFileInfo::exists(path) && !QFile::remove(path)) {
        if (error)
            *error = QStringLiteral("Cannot remove %1").arg(path);
        return false;
    }
    return true;
}

bool SystemAudioDriver::start(Action action, QString* error)
{
    auto fail = [&](const QString& why) {
        if (error)
            *error = why;
        error_ = why;
        return false;
    };
    if (running_)
        return fail(QStringLiteral("The sound device set-up is still running"));
    action_ = action;
    succeeded_ = false;
    error_.clear();
    pending_ = backend_->systemAudioDeviceCommands(action == Action::Install);
    if (action == Action::Install) {
        if (pending_.isEmpty())
            return fail(QStringLiteral("pactl is not installed"));
        installCommand_ = pending_.first();
    }
    running_ = true;
    if (pending_.isEmpty()) {
        // Nothing is loaded: only the login entry goes.
        QString why;
        const bool ok = removeLoginEntry(&why);
        running_ = false;
        succeeded_ = ok;
        error_ = why;
        QTimer::singleShot(0, this, [this, ok] { emit finished(ok); });
        if (!ok && error)
            *error = why;
        return ok;
    }
    if (!startNext()) {
        running_ = false;
        if (error)
            *error = error_;
        return false;
    }
    return true;
}

bool SystemAudioDriver::startNext()
{
    const AudioDriverCommand cmd = pending_.takeFirst();
    if (child_) {
        child_->disconnect(this);
        child_->deleteLater();
    }
    child_ = new QProcess(this);
    child_->setProcessChannelMode(QProcess::MergedChannels);
    connect(child_, &QProcess::finished, this,
            [this](int code, QProcess::ExitStatus status) { childFinished(code, int(status)); });
    child_->start(cmd.program, cmd.arguments, QIODevice::ReadOnly);
    if (!child_->waitForStarted(30000)) {
        error_ = QStringLiteral("Cannot run %1: %2").arg(cmd.program, child_->errorString());
        child_->disconnect(this);
        return false;
    }
    return true;
}

void SystemAudioDriver::childFinished(int exitCode, int exitStatus)
{
    const QString output = QString::fromUtf8(child_->readAll()).trimmed();
    if (exitStatus != QProcess::NormalExit || exitCode != 0) {
        finish(false, output.isEmpty() ? QStringLiteral("The sound device set-up failed (status %1)").arg(exitCode) : output);
        return;
    }
    if (!pending_.isEmpty()) {
        if (!startNext())
            finish(false, error_);
        return;
    }
    QString why;
    const bool ok = action_ == Action::Install ? writeLoginEntry(installCommand_, &why) : removeLoginEntry(&why);
    finish(ok, why);
}

void SystemAudioDriver::finish(bool success, const QString& error)
{
    pending_.clear();
    running_ = false;
    succeeded_ = success;
    error_ = error;
    emit finished(success);
}

bool SystemAudioDriver::isRunning() const
{
    return running_;
}

qint64 SystemAudioDriver::processId() const
{
    return running_ && child_ && child_->state() != QProcess::NotRunning ? child_->processId() : 0;
}

void SystemAudioDriver::terminate()
{
    if (!running_ || !child_)
        return;
    pending_.clear();
    if (child_->state() != QProcess::NotRunning)
        child_->terminate(); // SIGTERM to our own child only
}

bool SystemAudioDriver::waitForFinished(int msecs)
{
    QDeadlineTimer deadline(msecs);
    while (running_) {
        if (deadline.hasExpired())
            return false;
        if (child_ && child_->state() != QProcess::NotRunning)
            child_->waitForFinished(int(std::max<qint64>(1, deadline.remainingTime())));
        else
            return !running_;
    }
    return true;
}
