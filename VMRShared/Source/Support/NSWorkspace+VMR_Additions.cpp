#include "NSWorkspace+VMR_Additions.h"

#include "Format.h"
#include "NSApplication+Identification.h"
#include "NSString+Additions.h"

#include <QDesktopServices>

#include <mutex>

namespace NSWorkspaceVMRAdditions {

namespace {
std::mutex mutex;
URLOpener installed;
} // namespace

void setURLOpener(URLOpener opener)
{
    std::lock_guard lock(mutex);
    installed = std::move(opener);
}

bool openURL(const QUrl& url)
{
    URLOpener opener;
    {
        std::lock_guard lock(mutex);
        opener = installed;
    }
    return opener ? opener(url) : QDesktopServices::openUrl(url);
}

QUrl supportEmailURL(const QString& subject, const QString& body)
{
    const QString text = stringWithFormat("Application: %@\r\nVersion:%@\r\n\r\n%@",
                                          NSApplicationIdentification::applicationName(),
                                          NSApplicationIdentification::applicationVersion(), body);
    const QString link = QStringLiteral("mailto:") + kSupportEmailAddress +
                         stringWithFormat("?subject=%@&body=%@", NSStringAdditions::mailtoEscape(subject),
                                          NSStringAdditions::mailtoEscape(text));
    return QUrl::fromEncoded(link.toLatin1(), QUrl::StrictMode);
}

bool prepareEmail(const QString& subject, const QString& body, const QStringList& attachments)
{
    (void)attachments;
    return openURL(supportEmailURL(subject, body));
}

bool prepareEmail(const QString& subject, const QString& body) { return prepareEmail(subject, body, {}); }

} // namespace NSWorkspaceVMRAdditions
