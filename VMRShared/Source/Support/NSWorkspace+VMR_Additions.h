#pragma once
// Handing addresses to the desktop: web pages to the browser, mailto links to the mail program.
// openURL() goes through a replaceable opener so that tests and headless runs can see what would
// be opened. By default the desktop's opener (xdg-open) takes the address, and its exit status
// says whether anything could show it: it ends at once when nothing can ("no method available"),
// which is told afterwards through the failure call; without xdg-open, QDesktopServices looks for
// a program itself. Thread-safe; the failure call runs on the main thread.

#include <QStringList>
#include <QUrl>

#include <functional>

class QWidget;

namespace NSWorkspaceVMRAdditions {

// The maker's support mailbox.
inline const QString kSupportEmailAddress = QStringLiteral("support@velmarook.com");

using URLOpener = std::function<bool(const QUrl&)>;
// False when nothing could be started for the address; failedLater runs when the desktop's opener,
// once started, ends with a failure.
bool openURL(const QUrl& url, std::function<void()> failedLater = {});
// openURL(), and when nothing could take the address (no browser, no mail program), an alert
// over the window that names it, at once or once the desktop's opener has failed. Main thread.
bool openURLOrTell(const QUrl& url, QWidget* window);
// The alert of openURLOrTell(), without opening anything.
void tellCouldNotOpen(const QUrl& url, QWidget* window);
// An empty opener restores the default.
void setURLOpener(URLOpener opener);

// "mailto:<support address>?subject=...&body=..." with the body "Application: %@\r\nVersion:%@\r\n\r\n%@"
// (application name, version, body); subject and body escaped as mailto header values (RFC 6068).
QUrl supportEmailURL(const QString& subject, const QString& body);
// Opens a new message to support in the user's mail program. Attachments cannot travel in a
// mailto link and are not used. True when the link was handed on; a mail program that the
// desktop then does not find is told in the alert of tellCouldNotOpen().
bool prepareEmail(const QString& subject, const QString& body, const QStringList& attachments);
bool prepareEmail(const QString& subject, const QString& body);

} // namespace NSWorkspaceVMRAdditions
