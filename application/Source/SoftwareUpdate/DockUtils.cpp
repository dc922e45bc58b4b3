/*
 * Stores the taskbar choice in a property list, where only the presence of one key counts, and
 * applies it to windows and to the user setting. Reading, writing and the start-up comparison all
 * take the path from infoPlistPath(), so an override redirects them together. A change to the file
 * reaches a window only when applyToWindow() next runs for it. Relaunching takes two steps that
 * share one flag: request() sets it and asks the application to quit, and execIfRequested() acts
 * on it afterwards.
 */
#include "DockUtils.h"

#include "ChildProcess.h"
#include "Log.h"
#include "NSApplication+NSApplicationAdditions.h"
#include "PropertyList.h"
#include "StandardPaths.h"
#include "UserDefaults.h"
#include "VMRAlert.h"
#include "WindowTaskbar.h"
#include "LocalizedText.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QWidget>

#include <atomic>
#include <optional>

namespace {


// The function-local static is built at first use, so callers do not depend on the order in which
// globals are initialised.
QString& pathOverride()
{
    static QString path;
    return path;
}

// The file's dictionary: empty for a missing file; nullopt (with the reason) for one that cannot
// be read, which is never written over.
std::optional<QVariantMap> readState(QString* problem)
{
    const QString path = DockUtils::infoPlistPath();
    if (!QFileInfo::exists(path))
        return QVariantMap();
    QString error;
    const QVariant v = PropertyList::readFile(path, &error);
    // A file that parses but has, say, an array at its root is refused too. No parse error need
    // exist then, hence the fallback text.
    if (!v.isValid() || v.typeId() != QMetaType::QVariantMap) {
        *problem = error.isEmpty() ? QStringLiteral("it holds no dictionary") : error;
        return std::nullopt;
    }
    return v.toMap();
}

void refuse(const QString& informative)
{
    VMRAlert::alertWithMessageText(text("Unable to change preference"), text("OK"), QString(), QString(), informative)->runModal();
}

std::atomic<bool> relaunchRequested{false};

} // namespace

QString DockUtils::infoPlistPath()
{
    if (!pathOverride().isEmpty())
        return pathOverride();
    return StandardPaths::preferencesDirectory() + QLatin1Char('/') + UserDefaults::standardDomain() + QStringLiteral(".Info.plist");
}

void DockUtils::setInfoPlistPath(const QString& path) { pathOverride() = path; }

bool DockUtils::isShownInDock()
{
    QString problem;
    const std::optional<QVariantMap> state = readState(&problem);
    // An unreadable file counts as shown, so a damaged file cannot make the application vanish
    // from the taskbar.
    if (!state) {
        VMR_LOG_WARN(Application, "%@ cannot be read (%@) - assuming YES for isShownInDock", infoPlistPath(), problem);
        return true;
    }
    // Presence alone decides: "0" hides as "1" does.
    return !state->contains(kLSUIElementKey);
}

bool DockUtils::canUpdateInfoPList()
{
    const QFileInfo file(infoPlistPath());
    if (file.exists())
        return file.isWritable() && QFileInfo(file.absolutePath()).isWritable();
    // A missing file is made: its folder (or the nearest existing parent) must take it.
    for (QFileInfo dir(file.absolutePath()); !dir.absoluteFilePath().isEmpty(); dir = QFileInfo(dir.absolutePath())) {
        // The nearest existing ancestor decides. If a/b/c is wanted and only a exists, b is passed
        // over and a is tested. A plain file in that place gives false, as no folder can be made
        // beneath it.
        if (dir.exists())
            return dir.isDir() && dir.isWritable();
        // The parent of the root is the root again, so the loop condition alone would not end the
        // walk here.
        if (dir.absoluteFilePath() == QStringLiteral("/"))
            break;
    }
    return false;
}

// Works by reading the whole dictionary, changing one key and writing everything back, so other
// keys in the file survive. The file is written only when the state really changes.
int DockUtils::setShowInDock(bool show)
{
    if (!canUpdateInfoPList()) {
        refuse(text("Cannot write Info.plist - thus the Show in Dock request has been ignored"));
        return kUnchanged;
    }
    QString problem;
    std::optional<QVariantMap> state = readState(&problem);
    if (!state) {
        VMR_LOG_ERROR(Application, "%@ cannot be read: %@", infoPlistPath(), problem);
        refuse(text("Cannot read Info.plist - thus the Show in Dock request has been ignored"));
        return kUnchanged;
    }
    int result;
    // With the key present, show = true removes it and gives kNowShown, while show = false returns
    // before any write. The else branch mirrors this for an absent key.
    if (state->contains(kLSUIElementKey)) {
        if (!show)
            return kUnchanged;
        state->remove(kLSUIElementKey);
        result = kNowShown;
    } else {
        if (show)
            return kUnchanged;
        state->insert(kLSUIElementKey, QStringLiteral("1"));
        result = kNowHidden;
    }
    QString error;
    // The configuration folder may not exist yet. If it cannot be made, the failure surfaces
    // through the write that follows.
    QDir().mkpath(QFileInfo(infoPlistPath()).absolutePath());
    if (!PropertyList::writeFile(infoPlistPath(), *state, PropertyList::Xml, &error)) {
        VMR_LOG_ERROR(Application, "Unable to write %@: %@", infoPlistPath(), error);
        refuse(text("Cannot write Info.plist - thus the Show in Dock request has been ignored"));
        return kUnchanged;
    }
    return result;
}

void DockUtils::applyToWindow(QWidget* window)
{
    if (!window || QCoreApplication::instance() == nullptr)
        return;
    // Only an X11 window has a taskbar state to set.
    if (QGuiApplication::platformName() != QStringLiteral("xcb"))
        return;
    // Both states are applied, not just hiding, so a window marked earlier can be brought back. A
    // failure is logged only for hiding.
    const bool skip = !isShownInDock();
    if (!WindowTaskbar::setSkipTaskbar(window->winId(), skip) && skip)
        VMR_LOG_WARN(Application, "Unable to keep the window %@ out of the taskbar", window->windowTitle());
}

bool DockUtils::upgradeLSUIElement(UserDefaults& defaults, const std::function<bool()>& relaunch)
{
    const bool show = defaults.boolForKey(kShowIconInDockKey);
    // An unreadable file reads as shown, so with the setting on nothing is asked.
    if (show == isShownInDock())
        return true;
    const int answer =
        VMRAlert::alertWithMessageText(text("Updating settings"), text("Perform update"), text("Cancel update"), QString(),
                                       text("We need to update the application settings so that the 'show in dock' option is setup for you.  Shall we proceed?\n"))
            ->runModal();
    // The two are known to differ here, so !show is the file's state: setting on and file hidden
    // turns the setting off. Nothing in the file changes, so no relaunch is needed.
    if (answer != VMRAlert::kAlertDefaultReturn) {
        // The setting now describes what the file says.
        defaults.setBool(kShowIconInDockKey, !show);
        defaults.synchronize();
        return true;
    }
    if (canUpdateInfoPList()) {
        VMR_LOG_INFO(Application, "Rewriting Info.plist - show in dock? %d", int(show));
        // kUnchanged covers both "already so" and "refused after an alert". Reading the file again
        // tells them apart: only if it now matches the setting has the update succeeded.
        if (setShowInDock(show) != kUnchanged || show == isShownInDock()) {
            VMRAlert::alertWithMessageText(text("Upgrade complete"), text("Relaunch"), QString(), QString(),
                                           text("Glimtra needs to be restarted in order for your Preferences to take effect."))
                ->runModal();
            // A failed relaunch still ends in true, because the setting and the file already
            // agree; only the running windows lag behind.
            if (!relaunch || !relaunch())
                VMRAlert::alertWithMessageText(text("Relaunch failed"), text("OK"), QString(), QString(),
                                               text("Relaunching failed for some reason - please quit and restart Glimtra"))
                    ->runModal();
            return true;
        }
    }
    // Reached when the file cannot be written or the change was refused. The setting is left
    // alone, so the disagreement remains and the next call asks again.
    VMRAlert::alertWithMessageText(
        text("Upgrade failed"), text("OK"), QString(), QString(),
        text("There was a problem writing the settings file in your configuration folder.   If you can't fix this issue by toggling the option in preferences - please contact support"))
        ->runModal();
    return false;
}

namespace Relaunch {

bool request()
{
    // Tested before quitting, so the refusal comes while the application is still running and the
    // caller can tell the user.
    if (!QFileInfo(QStringLiteral("/proc/self/exe")).isExecutable())
        return false;
    // Set before terminate(), so the flag is already up for whatever part of the quit runs inside
    // that call.
    relaunchRequested = true;
    NSApplicationAdditions::terminate(nullptr);
    return true;
}

bool requested() { return relaunchRequested; }

void execIfRequested(const QStringList& arguments)
{
    if (!relaunchRequested)
        return;
    // A successful exec replaces the process image without running destructors or exit handlers,
    // so settings still in memory must be written first.
    UserDefaults::standard().synchronize();
    QString error;
    ChildProcess::SelfExec(arguments).exec(&error);
    VMR_LOG_ERROR(Application, "Relaunching failed for some reason - please quit and restart Glimtra (%@)", error);
}

} // namespace Relaunch
