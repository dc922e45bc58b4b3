#include "NSWorkspace+VMR_Additions.h"

#include "Format.h"
#include "NSApplication+Identification.h"
#include "NSString+Additions.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QMessageBox>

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

bool openURLOrTell(const QUrl& url, QWidget* window)
{
    if (openURL(url))
        return true;
    tellCouldNotOpen(url, window);
    return false;
}

void tellCouldNotOpen(const QUrl& url, QWidget* window)
{
    const bool mail = url.scheme() == QLatin1String("mailto");
    auto* box = new QMessageBox(QMessageBox::Warning, QCoreApplication::translate("text", "Could not open the address"),
                                stringWithFormat(QCoreApplication::translate("text", "%@ could not be opened."),
                                                 mail ? url.path() : url.toDisplayString()),
                                QMessageBox::Ok, window ? window->window() : nullptr);
    box->setInformativeText(mail ? QCoreApplication::translate("text", "No mail program was found to write the message with.")
                                 : QCoreApplication::translate("text", "No web browser was found to show the page with."));
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(window ? Qt::WindowModal : Qt::ApplicationModal);
    box->open();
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
