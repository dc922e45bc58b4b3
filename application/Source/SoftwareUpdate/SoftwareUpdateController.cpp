/*
 * Fetches a release feed, picks its highest version and offers that release's page if it is newer
 * than the running one. startCheck() runs check() on a worker thread, which posts its result back
 * to the object's own thread, where present() shows any alerts. One flag keeps checks from
 * overlapping, and the manual flag decides how much the user is told. Two cancel tokens are in
 * play: one for the current check, and one that, once used, blocks all later checks.
 */
#include "SoftwareUpdateController.h"

#include "Format.h"
#include "HttpRequest.h"
#include "Log.h"
#include "NSApplication+Identification.h"
#include "NSWorkspace+VMR_Additions.h"
#include "UpdateCheckProgress.h"
#include "UserDefaults.h"
#include "VMRAlert.h"
#include "WebAddress.h"

#include <QCoreApplication>
#include <QRegularExpression>
#include <QUrlQuery>
#include <QXmlStreamReader>

namespace {

QString localized(const char* text) { return QCoreApplication::translate("SoftwareUpdate", text); }

// feedRequestURL() sends only "key" and "value"; the display pair is a readable form of the same
// setting.
QVariantMap parameter(const char* key, const QString& value, const char* displayKey, const QString& displayValue)
{
    return {{QStringLiteral("key"), QString::fromLatin1(key)},
            {QStringLiteral("value"), value},
            {QStringLiteral("displayKey"), QString::fromLatin1(displayKey)},
            {QStringLiteral("displayValue"), displayValue}};
}

const QString kProductName = QStringLiteral("Glimtra HD");

} // namespace

SoftwareUpdateController::SoftwareUpdateController(UserDefaults& defaults, QObject* parent)
    : QObject(parent), defaults_(defaults), currentVersion_(NSApplicationIdentification::applicationVersion()),
      cancel_(std::make_shared<HttpCancel>())
{
}

SoftwareUpdateController::~SoftwareUpdateController()
{
    // A feed that never answers would otherwise hold the quit for the request's whole time-out.
    cancelChecks();
    // The worker uses this object, so it must end before the members go. A result it has already
    // posted is dropped with the QObject and never delivered.
    if (thread_.joinable())
        thread_.join();
    delete progress_.data();
}

void SoftwareUpdateController::cancelChecks()
{
    // This token is never replaced, so startCheck() refuses from here on. The running check has a
    // token of its own, which must be cancelled separately.
    cancel_->cancel();
    if (checkCancel_)
        checkCancel_->cancel();
}

UpdateCheckProgress* SoftwareUpdateController::progressWindow() const
{
    // A window that was closed or finished is kept for reuse, so existing is not enough: it must
    // be visible.
    return progress_ && progress_->isVisible() ? progress_.data() : nullptr;
}

bool SoftwareUpdateController::checkForUpdatesAtAll() const { return defaults_.boolForKey(kAutomaticUpdateChecksKey); }

void SoftwareUpdateController::checkForUpdate()
{
    if (allowSoftwareUpdates() && checkForUpdatesAtAll())
        startCheck(false);
}

void SoftwareUpdateController::visualCheckForUpdates() { startCheck(true); }

bool SoftwareUpdateController::checkForBetaUpdates() const
{
    const bool beta = defaults_.boolForKey(kCheckForBetaUpdatesKey);
    VMR_LOG_VERBOSE(Application, "Do we check for beta updates : %@", beta ? QStringLiteral("Yes") : QStringLiteral("No"));
    return beta;
}

QVariantList SoftwareUpdateController::feedParametersForUpdater(bool) const
{
    VMR_LOG_VERBOSE(Application, "Adding parameters for feel URL: %@", defaults_.stringForKey(kUpdateFeedURLKey));
    const bool beta = checkForBetaUpdates();
    return {parameter("checkbeta", beta ? QStringLiteral("1") : QStringLiteral("0"), "Running Beta",
                      beta ? QStringLiteral("Yes") : QStringLiteral("No")),
            parameter("secure", QStringLiteral("1"), "Update over HTTPS", QStringLiteral("Yes"))};
}

QUrl SoftwareUpdateController::feedRequestURL() const
{
    QUrl url(defaults_.stringForKey(kUpdateFeedURLKey));
    // Starting from the address's own query keeps what it already holds: "feed?lang=en" becomes
    // "feed?lang=en&checkbeta=0&secure=1" when betas are off.
    QUrlQuery query(url);
    for (const QVariant& p : feedParametersForUpdater(false)) {
        const QVariantMap m = p.toMap();
        query.addQueryItem(m.value(QStringLiteral("key")).toString(), m.value(QStringLiteral("value")).toString());
    }
    url.setQuery(query);
    return url;
}

int SoftwareUpdateController::compareVersions(const QString& a, const QString& b)
{
    static const QRegularExpression digits(QStringLiteral("\\d+"));
    // Each run of digits becomes a number and everything else only separates. Trailing zeros are
    // dropped, so "2.0" gives {2}; text without digits gives an empty list, which equals "0".
    auto parts = [](const QString& v) {
        QList<qulonglong> out;
        for (auto it = digits.globalMatch(v); it.hasNext();)
            out.append(it.next().captured().toULongLong());
        while (!out.isEmpty() && out.last() == 0)
            out.removeLast();
        return out;
    };
    const QList<qulonglong> x = parts(a), y = parts(b);
    for (qsizetype i = 0; i < qMax(x.size(), y.size()); ++i) {
        // The shorter list is padded with zeros. For "3.0.1" against "3", the pairs are 3 and 3, 0
        // and 0, then 1 and 0, so the result is 1.
        const qulonglong p = i < x.size() ? x[i] : 0, q = i < y.size() ? y[i] : 0;
        if (p != q)
            return p < q ? -1 : 1;
    }
    return 0;
}

// Makes one pass over the XML, collecting one item at a time and keeping the best so far. The
// order of items in the feed does not matter, except between equal versions.
std::optional<SoftwareUpdateController::Release> SoftwareUpdateController::newestRelease(const QByteArray& feed)
{
    QXmlStreamReader xml(feed);
    std::optional<Release> newest;
    bool sawFeed = false;
    Release item;
    bool inItem = false;
    auto takeVersions = [&item](const QXmlStreamAttributes& attributes) {
        for (const QXmlStreamAttribute& a : attributes) {
            // name() leaves out the namespace prefix, so prefixed attributes match as well.
            if (a.name() == QStringLiteral("version"))
                item.version = a.value().toString().trimmed();
            else if (a.name() == QStringLiteral("shortVersionString"))
                item.displayVersion = a.value().toString().trimmed();
        }
    };
    while (!xml.atEnd()) {
        xml.readNext();
        if (xml.isStartElement()) {
            const auto name = xml.name();
            if (name == QStringLiteral("rss") || name == QStringLiteral("channel")) {
                sawFeed = true;
            } else if (name == QStringLiteral("item")) {
                inItem = true;
                // Starting afresh keeps a field missing from this item from being inherited from
                // the one before.
                item = Release();
            } else if (inItem && name == QStringLiteral("enclosure")) {
                takeVersions(xml.attributes());
            } else if (inItem && name == QStringLiteral("version")) {
                // This reads on to the element's end tag. If the enclosure also names a version,
                // whichever comes later in the item wins. A child element inside is a parse error
                // and so fails the whole feed.
                item.version = xml.readElementText().trimmed();
            } else if (inItem && name == QStringLiteral("shortVersionString")) {
                item.displayVersion = xml.readElementText().trimmed();
            } else if (inItem && name == QStringLiteral("link")) {
                item.page = QUrl(xml.readElementText().trimmed());
            }
        } else if (xml.isEndElement() && xml.name() == QStringLiteral("item")) {
            inItem = false;
            // Without a version an item cannot be ranked, so it is passed over and the rest of the
            // feed still counts.
            if (item.version.isEmpty())
                continue;
            if (item.displayVersion.isEmpty())
                item.displayVersion = item.version;
            // The strict comparison keeps the first of equal versions: from 1.9, 1.10 and 1.10.0
            // the result is the 1.10 item.
            if (!newest || compareVersions(item.version, newest->version) > 0)
                newest = item;
        }
    }
    // The error is judged after the loop, so a feed cut off halfway is rejected even if complete
    // items were read. Well-formed XML of another kind fails for lack of an rss or channel
    // element.
    if (xml.hasError() || !sawFeed)
        throw VMRException(QStringLiteral("UpdateFeed"),
                           stringWithFormat("The update feed could not be read: %@",
                                            xml.hasError() ? xml.errorString() : QStringLiteral("it is no RSS feed")));
    return newest;
}

SoftwareUpdateController::Result SoftwareUpdateController::check(std::shared_ptr<HttpCancel> cancel) const
{
    Result result;
    const QByteArray agent = kProductName.toUtf8() + '/' + currentVersion_.toUtf8();
    // Zero or a negative number falls back to 60 seconds, passed on as 60000 ms.
    const int seconds = defaults_.integerForKey(kUpdateCheckTimeoutKey);
    // The size limit is 4 << 20, or 4194304 bytes; a larger feed is a failed fetch, not a
    // shortened one.
    const QByteArray feed = WebAddress::get(feedRequestURL(), agent, &result.error, 4 << 20, cancel ? cancel : cancel_,
                                            qint64(seconds > 0 ? seconds : 60) * 1000);
    // Null means failure, with result.error already filled in. An empty reply is not null and goes
    // on to the parser, which rejects it.
    if (feed.isNull())
        return result;
    try {
        std::optional<Release> newest = newestRelease(feed);
        if (newest && compareVersions(newest->version, currentVersion_) > 0) {
            // Only a web page is ever opened; a release without one goes to the download page.
            if (!(newest->page.isValid() && (newest->page.scheme() == QStringLiteral("https") || WebAddress::allowed(newest->page))))
                newest->page = QUrl(defaults_.stringForKey(kDownloadPageURLKey));
            result.newer = newest;
        }
        // Set only once parsing has not thrown. With ok true and newer empty, the running version
        // is up to date.
        result.ok = true;
    } catch (const VMRException& e) {
        result.error = VMRError{QStringLiteral("UpdateFeed"), 2, {{kErrorDescriptionKey, e.reason()}}};
    }
    return result;
}

void SoftwareUpdateController::present(const Result& result, bool manual)
{
    if (!result.ok) {
        VMR_LOG_WARN(Application, "Update check failed: %@", result.error.description());
        if (manual)
            VMRAlert::alertWithMessageText(localized("Update Error!"), localized("OK"), QString(), QString(),
                                           stringWithFormat(localized("An error occurred in retrieving update information: %@"),
                                                            result.error.description()))
                ->runModal();
        return;
    }
    if (!result.newer) {
        if (manual)
            VMRAlert::alertWithMessageText(localized("You're up to date!"), localized("OK"), QString(), QString(),
                                           stringWithFormat(localized("%@ %@ is currently the newest version available."),
                                                            kProductName, currentVersion_))
                ->runModal();
        return;
    }
    const int answer =
        VMRAlert::alertWithMessageText(
            stringWithFormat(localized("A new version of %@ is available!"), kProductName), localized("Open Download Page"),
            localized("Remind Me Later"), QString(),
            stringWithFormat(localized("%@ %@ is now available (you have %@). Install it with your package manager or from the download page."),
                             kProductName, result.newer->displayVersion, currentVersion_))
            ->runModal();
    // Any other answer stores nothing, so the next check offers the same release again.
    if (answer == VMRAlert::kAlertDefaultReturn && !NSWorkspaceVMRAdditions::openURL(result.newer->page))
        VMR_LOG_WARN(Application, "Unable to open %@", result.newer->page.toString());
}

void SoftwareUpdateController::startCheck(bool manual)
{
    if (cancel_->cancelled())
        return;
    if (inProgress_.load()) {
        // The menu's check while one runs in the background: that one answers, as the menu's.
        if (manual && !manual_) {
            manual_ = true;
            showProgress();
        }
        return;
    }
    inProgress_ = true;
    manual_ = manual;
    // The previous worker posts its result as its last step, and only that result clears
    // inProgress_, so this wait is short.
    if (thread_.joinable())
        thread_.join();
    // A fresh token for each check keeps an earlier Cancel from stopping this one. The worker
    // holds its own shared copy, so replacing the member does not affect it.
    checkCancel_ = std::make_shared<HttpCancel>();
    if (manual)
        showProgress();
    thread_ = NamedThread(QStringLiteral("update check"), [this, cancel = checkCancel_] {
        Result result = check(cancel);
        // The alerts and the progress window belong to the main thread, so the result is queued to
        // this object instead of being handled on the worker.
        QMetaObject::invokeMethod(
            this,
            [this, result, cancel] {
                // Cleared before present(), whose alert runs an event loop of its own; a new check
                // may therefore start while the alert is open.
                inProgress_ = false;
                endProgress();
                // Cancelled by the user or by the quit: nothing more to say.
                if (cancel->cancelled() || cancel_->cancelled()) {
                    VMR_LOG_INFO(Application, "Update check cancelled");
                    return;
                }
                // manual_ is read on delivery, not captured at the start, so a background check
                // taken over from the menu answers as a manual one.
                present(result, manual_);
            },
            Qt::QueuedConnection);
    });
}

void SoftwareUpdateController::showProgress()
{
    if (!progress_)
        progress_ = new UpdateCheckProgress([this] {
            // The token is looked up when Cancel is pressed. The window outlives a single check,
            // so a token captured at creation would belong to an old one.
            if (checkCancel_)
                checkCancel_->cancel();
        });
    progress_->present();
}

void SoftwareUpdateController::endProgress()
{
    // A background check that was never taken over may have made no window.
    if (progress_)
        progress_->finish();
}
