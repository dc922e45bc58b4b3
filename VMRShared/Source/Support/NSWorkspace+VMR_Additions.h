#pragma once
// Handing addresses to the desktop: web pages to the browser, mailto links to the mail program.
// openURL() goes through a replaceable opener (QDesktopServices by default) so that tests and
// headless runs can see what would be opened. Thread-safe.

#include <QStringList>
#include <QUrl>

#include <functional>

class QWidget;

namespace NSWorkspaceVMRAdditions {

// The maker's support mailbox.
inline const QString kSupportEmailAddress = QStringLiteral("support@velmarook.com");

using URLOpener = std::function<bool(const QUrl&)>;
bool openURL(const QUrl& url);
// openURL(), and when nothing could take the address (no browser, no mail program), an alert
// over the window that names it. Main thread.
bool openURLOrTell(const QUrl& url, QWidget* window);
// The alert of openURLOrTell(), without opening anything.
void tellCouldNotOpen(const QUrl& url, QWidget* window);
// An empty opener restores the default.
void setURLOpener(URLOpener opener);

// "mailto:<support address>?subject=...&body=..." with the body "Application: %@\r\nVersion:%@\r\n\r\n%@"
// (application name, version, body); subject and body escaped as mailto header values (RFC 6068).
QUrl supportEmailURL(const QString& subject, const QString& body);
// Opens a new message to support in the user's mail program. Attachments cannot travel in a
// mailto link and are not used. True when the link was handed on.
bool prepareEmail(const QString& subject, const QString& body, const QStringList& attachments);
bool prepareEmail(const QString& subject, const QString& body);

} // namespace NSWorkspaceVMRAdditions
