#include "GlimtraScripting.h"

#include "Log.h"
#include "NSFileManager+NameForTempFile.h"
#include "PreferenceKeys.h"
#include "ScriptingInterface.h"
#include "ScriptingTarget.h"
#include "UserDefaults.h"
#include "VMRException.h"

#include <QDir>
#include <QFileInfo>
#include <QTimer>

#include <utility>

using NSFileManagerNameForTempFile::expandTilde;

namespace {

// The path of this machine's disk that a file URL names. Only a URL without a host or with
// "localhost" names one: any other host (or a host that does not parse, as "~" in
// file://~/movies) is another place, whose path must not be taken as ours.
QString localPathOfFileUrl(const QUrl& url)
{
    const QString text = url.toString();
    if (!url.isLocalFile())
        throw VMRException(QStringLiteral("Not compatible"), stringWithFormat("The url %@ must be a file URL", text));
    if (!url.isValid())
        throw VMRException(QStringLiteral("Not compatible"), stringWithFormat("The url is not a valid file URL: %@", url.errorString()));
    const QString host = url.host();
    if (!host.isEmpty() && host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) != 0)
        throw VMRException(QStringLiteral("Not compatible"),
                           stringWithFormat("The url %@ names the host %@: only files of this machine (no host, or localhost) can be used",
                                            text, host));
    return url.path(QUrl::FullyDecoded);
}

} // namespace

GlimtraScripting::GlimtraScripting(UserDefaults& defaults, ControllerFinder finder)
    : defaults_(defaults), finder_(std::move(finder))
{
}

QUrl GlimtraScripting::movieDestination() const
{
    return QUrl::fromLocalFile(defaults_.stringForKey(kMovieDestination));
}

void GlimtraScripting::setMovieDestination(const QUrl& url)
{
    setPathToDefaultsWithKey(url, kMovieDestination);
}

QUrl GlimtraScripting::temporaryStoragePath() const
{
    return QUrl::fromLocalFile(defaults_.stringForKey(kTemporaryStoragePath));
}

void GlimtraScripting::setTemporaryStoragePath(const QUrl& url)
{
    setPathToDefaultsWithKey(url, kTemporaryStoragePath);
}

bool GlimtraScripting::countdownTimerEnabled() const
{
    return defaults_.boolForKey(QStringLiteral("enableCountdown"));
}

void GlimtraScripting::setCountdownTimerEnabled(bool enabled)
{
    defaults_.setBool(QStringLiteral("enableCountdown"), enabled);
}

bool GlimtraScripting::isMovieBeingRecorded() const
{
    const ScriptingTarget* target = finder_ ? finder_() : nullptr;
    return startPending_ || (target && (target->recording() || target->starting()));
}

bool GlimtraScripting::recordingHasBegun() const
{
    const ScriptingTarget* target = finder_ ? finder_() : nullptr;
    return target && target->recordingHasBegun();
}

QString GlimtraScripting::lastTakeEnding() const
{
    const ScriptingTarget* target = finder_ ? finder_() : nullptr;
    return target && !isMovieBeingRecorded() ? target->lastTakeEnding() : QString();
}

ScriptingTarget* GlimtraScripting::userPresetsController(ScriptCommand& command) const
{
    ScriptingTarget* target = finder_ ? finder_() : nullptr;
    if (!target)
        command.setScriptError(ScriptingInterface::kScriptErrorNumber,
                               QStringLiteral("Couldn't get the user presets controller object"));
    return target;
}

QString GlimtraScripting::moviePathOfArgument(const QVariant& file, ScriptCommand& command)
{
    const int number = ScriptingInterface::kScriptErrorNumber;
    QString path;
    if (file.typeId() == QMetaType::QUrl) {
        const QUrl url = file.toUrl();
        if (url.isLocalFile())
            path = url.toLocalFile();
    } else if (file.typeId() == QMetaType::QString) {
        const QString text = file.toString();
        // Over the bus a URL arrives as text.
        path = text.startsWith(QLatin1String("file:"), Qt::CaseInsensitive) ? QUrl(text).toLocalFile() : text;
    }
    if (path.isEmpty()) {
        // Any other URL has no place on this machine's disk: writing its path here would be wrong.
        command.setScriptError(number, QStringLiteral("Pass me a string/url argument for file please."));
        return {};
    }
    // A script names a movie, nothing else: the path is never taken relative to the
    // application's own folder, and only a movie's name is written to.
    path = expandTilde(path);
    if (QDir::isRelativePath(path)) {
        command.setScriptError(number, stringWithFormat("The file %@ must be given as an absolute path", path));
        return {};
    }
    if (QFileInfo(path).suffix().compare(QLatin1String("mov"), Qt::CaseInsensitive) != 0) {
        command.setScriptError(number, stringWithFormat("The file %@ is not a movie: its name must end in .mov", path));
        return {};
    }
    return QDir::cleanPath(path);
}

void GlimtraScripting::scriptingStartCapture(ScriptCommand& command)
{
    ScriptingTarget* controller = userPresetsController(command);
    if (!controller)
        return;
    QString file;
    const auto it = command.evaluatedArguments.constFind(ScriptingInterface::kFileArgument);
    if (it != command.evaluatedArguments.constEnd()) {
        file = moviePathOfArgument(it.value(), command);
        if (file.isNull())
            return;
    }
    VMR_LOG_VERBOSE(Application, "Script starts a recording: movies folder %@, file %@",
                    defaults_.stringForKey(kMovieDestination), file);
    // The recording under way (or the start already accepted) would swallow this one: the
    // script hears so rather than "started".
    if (startPending_ || controller->recording() || controller->starting()) {
        VMR_LOG_WARN(Application, "Didn't start recording - a recording is currently in progress");
        command.setScriptError(ScriptingInterface::kScriptErrorNumber, QStringLiteral("A recording is currently in progress"));
        return;
    }
    // A caller that can wait hears how the start ended: its recording session runs, or why not.
    std::function<void(const QString&)> answer = std::exchange(command.answerLater, nullptr);
    if (file.isNull()) {
        // The record command may ask the user first (a software update, the sample watermark),
        // from the event loop; the start counts as under way until the command has run.
        startPending_ = true;
        const std::weak_ptr<int> alive = alive_;
        QTimer::singleShot(0, [this, alive, answer] {
            if (alive.expired()) {
                if (answer)
                    answer(QStringLiteral("The recorder is quitting"));
                return;
            }
            ScriptingTarget* target = finder_ ? finder_() : nullptr;
            if (target && !target->recording() && !target->starting())
                target->record();
            startPending_ = false;
            if (answer) {
                if (target)
                    target->whenStartSettles(settled(answer));
                else
                    answer(QStringLiteral("Couldn't get the user presets controller object"));
            }
            if (std::exchange(stopPending_, false) && target) {
                if (target->recording())
                    target->record();
                else
                    target->stopOnceStarted();
            }
        });
        return;
    }
    const QString refusal = controller->recordDirectlyToFile(file);
    if (!refusal.isEmpty()) {
        command.setScriptError(ScriptingInterface::kScriptErrorNumber, refusal);
        if (answer)
            answer(refusal);
        return;
    }
    if (answer)
        controller->whenStartSettles(settled(answer));
}

std::function<void(const QString&)> GlimtraScripting::settled(std::function<void(const QString&)> answer)
{
    return [answer = std::move(answer)](const QString& why) {
        if (!why.isEmpty())
            VMR_LOG_WARN(Application, "The script's recording did not start: %@", why);
        answer(why);
    };
}

void GlimtraScripting::scriptingStopCapture(ScriptCommand& command)
{
    ScriptingTarget* controller = userPresetsController(command);
    if (!controller)
        return;
    if (controller->recording())
        controller->record();
    else if (startPending_)
        stopPending_ = true;
    else if (!controller->stopOnceStarted()) {
        // Nothing was stopped. A stop while idle is no error; but when the script's take ended
        // of itself (low space, a failure) or before it recorded, a stop that answered as if it
        // had ended it would hide that: the script hears how the take ended.
        VMR_LOG_WARN(Application, "Didn't stop recording - a recording is not in progress");
        const QString ending = controller->lastTakeEnding();
        if (!ending.isEmpty())
            command.setScriptError(ScriptingInterface::kScriptErrorNumber, stringWithFormat("No recording is in progress. %@", ending));
    }
}

void GlimtraScripting::setPathToDefaultsWithKey(const QUrl& url, const QString& key)
{
    if (!url.isLocalFile())
        throw VMRException(QStringLiteral("Not compatible"), stringWithFormat("The url %@ must be a file URL", url.toString()));
    const QString path = expandTilde(localPathOfFileUrl(url));
    if (QDir::isRelativePath(path))
        throw VMRException(QStringLiteral("Not absolute"), stringWithFormat("The folder %@ must be given as an absolute path", path));
    if (!QFileInfo::exists(path)) {
        VMR_LOG_VERBOSE(Application, "Folder %@ doesn't exist, attempting to create it", path);
        NSFileManagerNameForTempFile::ensureDirectoryExists(path);
        if (!QFileInfo(path).isDir())
            throw VMRException(QStringLiteral("Not found"),
                               stringWithFormat("Attempted to create folder %@. After the attempt, the folder still couldn't be found", path));
    } else if (!QFileInfo(path).isDir()) {
        throw VMRException(QStringLiteral("Not found"), stringWithFormat("%@ is not a folder", path));
    }
    // Movies are written there: a folder that takes no file is no place for them.
    VMRError notWritable;
    if (!NSFileManagerNameForTempFile::canWriteTo(path, &notWritable))
        throw VMRException(QStringLiteral("Not writable"), notWritable.localizedFailureReason());
    defaults_.setObject(key, path);
    defaults_.synchronize();
    VMR_LOG_VERBOSE(Application, "Set value of %@ to %@", key, url.toString());
}
