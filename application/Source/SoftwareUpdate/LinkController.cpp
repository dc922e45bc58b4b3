/*
 * Turns addresses held in the user defaults into pages opened on the desktop. Help prefers a local
 * manual and support prefers the diagnostics tool, each with a stored page as its fallback.
 */
#include "LinkController.h"

#include "BundleResources.h"
#include "Log.h"
#include "NSWorkspace+VMR_Additions.h"
#include "Support.h"
#include "UserDefaults.h"

#include <QFileInfo>

bool LinkController::openSetting(const QString& key)
{
    const QUrl url(defaults_.stringForKey(key));
    // Text such as "example/help" parses as a valid relative address, so the scheme test is what
    // rejects it.
    if (!url.isValid() || url.scheme().isEmpty()) {
        VMR_LOG_WARN(Application, "No page set under %@", key);
        return false;
    }
    return NSWorkspaceVMRAdditions::openURLOrTell(url, windowToSnapshot_);
}

bool LinkController::showSupport()
{
    if (Support::kickOffSupportTicket(windowToSnapshot_))
        return true;
    return openSetting(kSupportRequestURLKey);
}

QString HelpController::manualPath()
{
    return BundleResources::mainBundleResourcePath() + QStringLiteral("/Glimtra HD Plus Manual.pdf");
}

bool HelpController::showHelp()
{
    const QString manual = manualPath();
    if (QFileInfo(manual).isFile())
        return NSWorkspaceVMRAdditions::openURLOrTell(QUrl::fromLocalFile(manual), windowToSnapshot_);
    return showDocumentation();
}
