/*
 * Takes an address and hands it to whichever opener applies: the installed one, else xdg-open,
 * else QDesktopServices. The xdg-open process is started and watched on the main thread; a call
 * from another thread is queued there and answered before the start is tried. Failure therefore
 * has two routes, a false result at once or the failure call later, and openURLOrTell() turns both
 * into the same alert. Support mail takes the same path once its text has been packed into a
 * mailto link.
 */
#include "NSWorkspace+VMR_Additions.h"

#include "Format.h"
#include "NSApplication+Identification.h"
#include "NSString+Additions.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QMessageBox>
#include <QPointer>
#include <QProcess>
#include <QStandardPaths>
#include <QThread>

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

// xdg-open started for the address, on the main thread; failedLater runs when it ends with an
// error. A browser that it starts in the foreground keeps it running: the process is never
// ended by us, not even at our quit (its object is left to the end of the program).
bool openWithDesktop(const QString& xdgOpen, const QUrl& url, std::function<void()> failedLater)
{
    auto* opener = new QProcess;
    opener->setProgram(xdgOpen);
    // The address travels as one argument with no shell in between, percent-encoded so that it
    // holds no spaces.
    opener->setArguments({url.toString(QUrl::FullyEncoded)});
    opener->setStandardInputFile(QProcess::nullDevice());
    opener->setStandardOutputFile(QProcess::nullDevice());
    opener->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QObject::connect(opener, &QProcess::finished, opener, [opener, failedLater](int status, QProcess::ExitStatus how) {
        // Deferred because this runs inside a signal of the very object being deleted.
        opener->deleteLater();
        // The status means something only after a normal exit, so a crash is tested for first.
        if ((how != QProcess::NormalExit || status != 0) && failedLater)
            failedLater();
    });
    opener->start();
    // A program that cannot be started never emits finished(), so the object is deleted here and
    // the caller learns of it from the false result, not from failedLater.
    if (!opener->waitForStarted()) {
        delete opener;
        return false;
    }
    return true;
}

bool openURL(const QUrl& url, std::function<void()> failedLater)
{
    URLOpener opener;
    {
        // Copied out so that the opener runs without the lock and may itself call setURLOpener().
        std::lock_guard lock(mutex);
        opener = installed;
    }
    // An installed opener runs on the calling thread and its answer is final: failedLater is
    // dropped.
    if (opener)
        return opener(url);
    const QString xdgOpen = QStandardPaths::findExecutable(QStringLiteral("xdg-open"));
    QCoreApplication* app = QCoreApplication::instance();
    if (xdgOpen.isEmpty() || !app)
        return QDesktopServices::openUrl(url);
    if (QThread::currentThread() == app->thread())
        return openWithDesktop(xdgOpen, url, std::move(failedLater));
    // Handed to the main thread without waiting for it (it may be waiting for this thread): a
    // start that fails there is told as a later failure.
    QMetaObject::invokeMethod(app, [xdgOpen, url, failedLater] {
        if (!openWithDesktop(xdgOpen, url, failedLater) && failedLater)
            failedLater();
    });
    // Says only that the start was queued.
    return true;
}

bool openURLOrTell(const QUrl& url, QWidget* window)
{
    // The failure may come after the window is gone. The guarded pointer is null by then, and the
    // alert appears without a parent.
    QPointer<QWidget> over(window);
    if (openURL(url, [url, over] { tellCouldNotOpen(url, over); }))
        return true;
    tellCouldNotOpen(url, window);
    return false;
}

void tellCouldNotOpen(const QUrl& url, QWidget* window)
{
    // The path of a mailto link is the bare mailbox, which keeps the subject and body out of the
    // alert.
    const bool mail = url.scheme() == QLatin1String("mailto");
    auto* box = new QMessageBox(QMessageBox::Warning, QCoreApplication::translate("text", "Could not open the address"),
                                stringWithFormat(QCoreApplication::translate("text", "%@ could not be opened."),
                                                 mail ? url.path() : url.toDisplayString()),
                                QMessageBox::Ok, window ? window->window() : nullptr);
    box->setInformativeText(mail ? QCoreApplication::translate("text", "No mail program was found to write the message with.")
                                 : QCoreApplication::translate("text", "No web browser was found to show the page with."));
    // open() returns at once, so the box has to delete itself when it is closed.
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
    // Strict parsing gives an invalid URL for malformed input instead of repairing it.
    return QUrl::fromEncoded(link.toLatin1(), QUrl::StrictMode);
}

bool prepareEmail(const QString& subject, const QString& body, const QStringList& attachments)
{
    (void)attachments;
    const QUrl link = supportEmailURL(subject, body);
    // The alert covers only a failure after the start; a false result shows nothing and is left to
    // the caller.
    return openURL(link, [link] { tellCouldNotOpen(link, nullptr); });
}

bool prepareEmail(const QString& subject, const QString& body) { return prepareEmail(subject, body, {}); }

} // namespace NSWorkspaceVMRAdditions
