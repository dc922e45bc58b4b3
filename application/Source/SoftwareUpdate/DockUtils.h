#pragma once
// Whether the application shows in the desktop's taskbar (the "Dock icon"). The state lives in a
// small property list of the user's own configuration ("<defaults domain>.Info.plist" beside the
// user defaults), never in the installation: the key "LSUIElement" present means hidden, absent
// (or no file at all) means shown. The main window reads it at start and marks itself to skip
// the taskbar; a change made in the preferences takes effect at the next start, as the user
// setting "showIconInDock" says what the file should say.
//
// Main thread.

#include <QString>

#include <functional>

class QWidget;
class UserDefaults;

inline const QString kShowIconInDockKey = QStringLiteral("showIconInDock");
inline const QString kLSUIElementKey = QStringLiteral("LSUIElement");

class DockUtils {
public:
    // Results of setShowInDock.
    static constexpr int kUnchanged = 1, kNowShown = 2, kNowHidden = 3;

    static QString infoPlistPath();
    // Another file (tests); empty restores the user's own.
    static void setInfoPlistPath(const QString& path);

    static bool isShownInDock();
    // The file can be written (made, when it is missing) by this process.
    static bool canUpdateInfoPList();
    // Brings the file in line with show: kUnchanged when it already was, or after the alert when
    // it cannot be written or read; else kNowShown or kNowHidden.
    static int setShowInDock(bool show);
    // Marks a top-level window to stay out of the taskbar, or not, as the file says.
    static void applyToWindow(QWidget* window);

    // Start-up: when "showIconInDock" and the file disagree, asks whether to update the file
    // (and then relaunch, through relaunch, which answers false when it cannot) or to take the
    // file's state into the setting. True when the two agree afterwards.
    static bool upgradeLSUIElement(UserDefaults& defaults, const std::function<bool()>& relaunch);
};

// Starting the application anew: request() asks the application to quit as a user's quit does
// (everything is saved on the way), and once it has, execIfRequested() at the very end of the
// program starts this program again in the same process. False when this program cannot be
// started again. Main thread.
namespace Relaunch {
bool request();
bool requested();
// Returns only when no relaunch was asked for, or when it failed (logged).
void execIfRequested(const QStringList& arguments);
} // namespace Relaunch
