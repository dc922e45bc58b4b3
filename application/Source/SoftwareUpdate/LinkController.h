#pragma once
// The help menu's actions: the manual, the maker's pages and a support request. Every address
// is a user default (registered with the other defaults), so that a site that moves needs no
// new build; pages open in the user's browser, and an address that nothing on the desktop can
// open is named in an alert over the main window.
//
// Main thread.

#include <QString>
#include <QUrl>

class QWidget;
class UserDefaults;

inline const QString kDocumentationURLKey = QStringLiteral("documentationURL");
inline const QString kVideoTutorialsURLKey = QStringLiteral("videoTutorialsURL");
inline const QString kForumsURLKey = QStringLiteral("forumsURL");
inline const QString kHelpSiteURLKey = QStringLiteral("helpSiteURL");
inline const QString kWebsiteURLKey = QStringLiteral("websiteURL");
inline const QString kSupportRequestURLKey = QStringLiteral("supportRequestURL");
inline const QString kLearnAboutHostingURLKey = QStringLiteral("kLearnAboutHostingURL");

class LinkController {
public:
    explicit LinkController(UserDefaults& defaults) : defaults_(defaults) {}

    // The window whose picture goes with a support request (not owned).
    void setWindowToSnapshot(QWidget* window) { windowToSnapshot_ = window; }

    // Each opens the page of its setting; false when there is none or it could not be handed on.
    bool showDocumentation() { return openSetting(kDocumentationURLKey); }
    bool showGlimtraHDVideoTutorials() { return openSetting(kVideoTutorialsURLKey); }
    bool showForums() { return openSetting(kForumsURLKey); }
    bool showHelpSite() { return openSetting(kHelpSiteURLKey); }
    bool showWebsite() { return openSetting(kWebsiteURLKey); }
    // A support request through the diagnostics tool; its web page only when that cannot start.
    bool showSupport();

    bool openSetting(const QString& key);

protected:
    UserDefaults& defaults_;
    // Also the window over which an address that nothing could open is named.
    QWidget* windowToSnapshot_ = nullptr;
};

class HelpController : public LinkController {
public:
    using LinkController::LinkController;
    // The manual in the application's resources ("Glimtra HD Plus Manual.pdf"); the online
    // manual when the installation has none.
    bool showHelp();
    bool showHostingHelp() { return openSetting(kLearnAboutHostingURLKey); }
    static QString manualPath();
};
