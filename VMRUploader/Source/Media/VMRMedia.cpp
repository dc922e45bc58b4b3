/*
 * Holds the state of one movie: its local file, what is published of it, its metadata and the
 * progress of work on it. A typical setter stores under lock_ or in an atomic, then calls
 * changedValueForKey(), which announces on the main thread with the value read through
 * valueForKey(). Edits of the title, description and hidden flag also raise the version and go to
 * the RemoteOperationsController while metadata sync is on. Publishing runs from
 * performNextAction() through encoding() to that controller. lock_ has to be re-entrant, since
 * some methods call locking ones while holding it.
 */
#include "VMRMedia.h"

#include "CustomerMetadata.h"
#include "Format.h"
#include "Log.h"
#include "NSString+Additions.h"
#include "NotificationCenter.h"
#include "QTTimeAsDuration.h"
#include "RemoteOperationsController.h"
#include "Threads.h"
#include "UserDefaults.h"
#include "VMROperationBase.h"
#include "VMRQueueFactory.h"
#include "VMRUploader.h"
#include "VideoEncoderOperation.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QLocale>
#include <QPainter>
#include <QRegularExpression>
#include <QTimer>
#include <QTimeZone>

#include <algorithm>

namespace {

QString tr(const char* text)
{
    return QCoreApplication::translate("VMRMedia", text);
}

// The first call draws text, so the application object has to exist by then. Later calls share the
// same image.
const QImage& missingFileImage()
{
    // Drawn once: a grey sheet with a question mark, shown in place of a poster.
    static const QImage image = [] {
        QImage img(128, 96, QImage::Format_ARGB32_Premultiplied);
        img.fill(QColor(90, 90, 90));
        QPainter p(&img);
        p.setPen(Qt::white);
        QFont f = p.font();
        f.setPixelSize(48);
        p.setFont(f);
        p.drawText(img.rect(), Qt::AlignCenter, QStringLiteral("?"));
        return img;
    }();
    return image;
}

} // namespace

std::shared_ptr<VMRMedia> VMRMedia::create()
{
    return std::make_shared<VMRMedia>();
}

std::shared_ptr<VMRMedia> VMRMedia::createWithPath(const QString& path)
{
    auto media = create();
    // Sync is off while the file name becomes the title, because setTitle() would otherwise raise
    // the version and queue a rename for an item that was only just created.
    media->setPerformMetadataSync(false);
    media->setAliasByPath(path);
    media->setPerformMetadataSync(true);
    return media;
}

VMRMedia::VMRMedia()
    : dateObjectCreated_(QDateTime::currentDateTime())
{
    // The encoding choices are copied from the defaults once, so a later change of the defaults
    // does not reach items that already exist.
    const UserDefaults& defaults = UserDefaults::standard();
    encodeToH264_ = defaults.boolForKey(kEncodeOriginalToH264);
    encodeToiPad_ = defaults.boolForKey(kEncodeOriginalToiPad);
    encodeToiPhone_ = defaults.boolForKey(kEncodeOriginalToiPhone);
    // Ties computed keys to the stored value they are worked out from, so that announcing the
    // stored one covers them. A new computed property needs its entry here under each key it
    // reads.
    setDependentKeys(QStringLiteral("state"), {QStringLiteral("isIdle"), QStringLiteral("isVisuallyIdle"), QStringLiteral("published"),
                                               QStringLiteral("publishedURL"), QStringLiteral("currentActionName"),
                                               QStringLiteral("nextActionName"), QStringLiteral("nextActionAvailable"),
                                               QStringLiteral("downloadActionAvailable"), QStringLiteral("progress")});
    setDependentKeys(QStringLiteral("published"), {QStringLiteral("publishedURL"), QStringLiteral("uploadDate"),
                                                   QStringLiteral("formattedUploadDate"), QStringLiteral("nextActionName"),
                                                   QStringLiteral("nextActionAvailable"), QStringLiteral("downloadActionAvailable")});
    setDependentKeys(QStringLiteral("live"), {QStringLiteral("publishedURL")});
    // Until the item is live, publishedURL() builds the address from the title, so a new title
    // means a new address.
    setDependentKeys(QStringLiteral("title"), {QStringLiteral("publishedURL")});
    setDependentKeys(QStringLiteral("alias"), {QStringLiteral("icon"), QStringLiteral("toolTip"), QStringLiteral("formattedDuration"),
                                               QStringLiteral("missingLocalFile")});
    setDependentKeys(QStringLiteral("missingLocalFile"), {QStringLiteral("icon"), QStringLiteral("downloadActionAvailable"),
                                                          QStringLiteral("currentActionName"), QStringLiteral("nextActionName")});
    setDependentKeys(QStringLiteral("uploadDate"), {QStringLiteral("formattedUploadDate")});
    setDependentKeys(QStringLiteral("movieMetadata"), {QStringLiteral("formattedDuration"), QStringLiteral("icon")});
    setDependentKeys(QStringLiteral("locked"), {QStringLiteral("nextActionAvailable")});
    setDependentKeys(QStringLiteral("currentUploadProgress"), {QStringLiteral("progress")});
    setDependentKeys(QStringLiteral("currentEncodingProgress"), {QStringLiteral("progress")});
    // setLastError() announces lastErrorPrivate; lastError is reached through this entry.
    setDependentKeys(QStringLiteral("lastErrorPrivate"), {QStringLiteral("lastError")});
}

VMRMedia::~VMRMedia()
{
    // Set before the join, because the transfer polls this flag and ends early when it is set;
    // otherwise the join would wait for the whole download.
    cancelCurrentOperation_ = true;
    if (download_.joinable()) {
        // The download thread may hold the last reference itself.
        if (download_.get_id() == std::this_thread::get_id())
            download_.detach();
        else
            download_.join();
    }
}

// Runs fn at once on the main thread; from another thread it is handed over with a weak reference.
// A waiting announcement therefore does not keep the item alive, and it is dropped if the item is
// gone by then.
void VMRMedia::onMain(std::function<void(VMRMedia&)> fn)
{
    if (isMainThread()) {
        fn(*this);
        return;
    }
    std::weak_ptr<VMRMedia> weak = weak_from_this();
    if (weak.expired())
        return; // not shared (being destroyed): nobody can observe it any more
    performOnMainThread([weak, fn] {
        if (auto self = weak.lock())
            fn(*self);
    },
                        false);
}

void VMRMedia::changedValueForKey(const QString& key)
{
    // The value is read when the announcement runs, not when it is requested. After two quick
    // changes from a worker thread, both announcements may carry the second value.
    onMain([key](VMRMedia& m) { m.didChangeValueForKey(key, {}, m.valueForKey(key)); });
}

// Supplies the values that changedValueForKey() sends out, so a key announced there needs a branch
// here or falls through to Observable.
QVariant VMRMedia::valueForKey(const QString& key) const
{
    if (key == QLatin1String("state"))
        return state();
    if (key == QLatin1String("title"))
        return title();
    if (key == QLatin1String("movieDescription"))
        return movieDescription();
    if (key == QLatin1String("published"))
        return published();
    if (key == QLatin1String("live"))
        return live();
    if (key == QLatin1String("publishedURL"))
        return publishedURL();
    if (key == QLatin1String("progress"))
        return progress();
    if (key == QLatin1String("oid"))
        return oid();
    if (key == QLatin1String("hidden"))
        return hidden();
    if (key == QLatin1String("locked"))
        return locked();
    if (key == QLatin1String("objectName"))
        return objectName();
    // Gives the stored key even while the item is unpublished, unlike mediaKey(), which answers an
    // empty string then.
    if (key == QLatin1String("mediaKey"))
        return mediaKeyStored();
    if (key == QLatin1String("talkingToServer"))
        return talkingToServer();
    if (key == QLatin1String("missingLocalFile"))
        return missingLocalFile();
    if (key == QLatin1String("lastError") || key == QLatin1String("lastErrorPrivate"))
        return lastError().descriptionWithShortReason();
    if (key == QLatin1String("uploadDate")) {
        const auto d = uploadDate();
        return d ? QVariant(*d) : QVariant();
    }
    if (key == QLatin1String("cancelCurrentOperation"))
        return cancelCurrentOperation();
    if (key == QLatin1String("currentUploadProgress"))
        return currentUploadProgress();
    if (key == QLatin1String("currentEncodingProgress"))
        return currentEncodingProgress();
    if (key == QLatin1String("isIdle"))
        return isIdle();
    if (key == QLatin1String("isVisuallyIdle"))
        return isVisuallyIdle();
    if (key == QLatin1String("nextActionAvailable"))
        return nextActionAvailable();
    if (key == QLatin1String("nextActionName"))
        return nextActionName();
    if (key == QLatin1String("currentActionName"))
        return currentActionName();
    if (key == QLatin1String("downloadActionAvailable"))
        return downloadActionAvailable();
    if (key == QLatin1String("formattedUploadDate"))
        return formattedUploadDate();
    if (key == QLatin1String("formattedDuration"))
        return formattedDuration();
    if (key == QLatin1String("toolTip") || key == QLatin1String("alias"))
        return path();
    return Observable::valueForKey(key);
}

// ---- identity ----

void VMRMedia::updateOID(quint32 oid)
{
    oid_ = oid;
    changedValueForKey(QStringLiteral("oid"));
}

QDateTime VMRMedia::dateObjectCreated() const
{
    std::lock_guard lock(lock_);
    return dateObjectCreated_;
}

int VMRMedia::compareByMovieObjectCreationDate(const VMRMedia* other) const
{
    // No other item gives -1, which places this one first.
    if (!other)
        return -1;
    const QDateTime a = dateObjectCreated(), b = other->dateObjectCreated();
    return a < b ? -1 : (a > b ? 1 : 0);
}

int VMRMedia::compareByMovieObjectCreationDateReversed(const VMRMedia* other) const
{
    // The null case is settled before the sign is turned. Negating the -1 of the forward
    // comparison would give 1 and move a null item to the other end.
    if (!other)
        return -1;
    return -compareByMovieObjectCreationDate(other);
}

bool VMRMedia::isEqual(const VMRMedia* other) const
{
    if (!other)
        return false;
    // Identity is tested first, which saves resolving both file references when an item is
    // compared with itself.
    return other == this || other->path() == path();
}

QString VMRMedia::description() const
{
    return stringWithFormat("OID: %ld, title:%@, desc:%@, [ver:%d, mediaKey:%@]", long(oid()), title(), movieDescription(), int(version()),
                            mediaKey());
}

QString VMRMedia::shortDescription() const
{
    return stringWithFormat("OID: %ld, title:%@, [ver:%d,mediaKey:%@]", long(oid()), title(), int(version()), mediaKey());
}

// ---- the file ----

std::optional<FileAlias> VMRMedia::alias() const
{
    std::lock_guard lock(lock_);
    return alias_;
}

void VMRMedia::setAlias(const std::optional<FileAlias>& alias)
{
    {
        std::lock_guard lock(lock_);
        alias_ = alias;
    }
    changedValueForKey(QStringLiteral("alias"));
}

void VMRMedia::setAliasByPath(const QString& path)
{
    storeAlias(path);
    resolveMovieMetadata();
}

void VMRMedia::movieReplacedAt(const QString& path)
{
    // An empty path leaves the present file reference as it is.
    if (path.isEmpty())
        return;
    storeAlias(path);
    resolveMovieMetadata();
}

// Sets the file reference without starting a metadata read. The download uses it on its own,
// because it has to reset its flags before the metadata of the new file can be read.
void VMRMedia::storeAlias(const QString& path)
{
    {
        std::lock_guard lock(lock_);
        alias_ = FileAlias::create(path);
        // Only a title that was never set is filled in; an empty one counts as set. The name loses
        // its last suffix only: "clip.final.mov" gives "clip.final". setTitle() takes lock_ again
        // here, which needs a re-entrant lock.
        if (title_.isNull())
            setTitle(QFileInfo(path).completeBaseName());
    }
    changedValueForKey(QStringLiteral("alias"));
}

QString VMRMedia::path() const
{
    std::lock_guard lock(lock_);
    if (!alias_)
        return {};
    // resolve() needs a non-const alias although path() itself is const. lock_ is held over the
    // call, so setAlias() cannot replace the alias meanwhile.
    auto& a = const_cast<std::optional<FileAlias>&>(alias_);
    return a->resolve();
}

bool VMRMedia::missingLocalFile() const
{
    const QString p = path();
    // True both for an item without a file reference and for one whose reference leads to a path
    // where nothing exists.
    return p.isEmpty() || !QFileInfo::exists(p);
}

QString VMRMedia::savedPath() const
{
    std::lock_guard lock(lock_);
    return savedPath_;
}

void VMRMedia::setSavedPath(const QString& path)
{
    std::lock_guard lock(lock_);
    savedPath_ = path;
}

// ---- what is published ----

QString VMRMedia::title() const
{
    std::lock_guard lock(lock_);
    return title_;
}

void VMRMedia::setTitle(const QString& title)
{
    {
        std::lock_guard lock(lock_);
        // QString treats null and empty as equal, so nullness is compared as well. The difference
        // counts: metadata() leaves out a null title but sends an empty one.
        if (title_ == title && title_.isNull() == title.isNull())
            return;
        title_ = title;
    }
    changedValueForKey(QStringLiteral("title"));
    // Off while an item is decoded, created from a path or given its old name back after a failed
    // rename. Those titles are not edits, so they neither raise the version nor reach the server.
    if (performMetadataSync_) {
        setLastError({});
        incrementVersion();
        propagateTitleToObjectName();
    }
}

bool VMRMedia::validateTitle(const QString& title, VMRError* error)
{
    // A title of blanks alone is refused like an empty one. error may be null when only the answer
    // is wanted.
    if (!title.trimmed().isEmpty())
        return true;
    if (error)
        *error = VMRError{kVMRErrorDomainMedia, -1, {{kErrorDescriptionKey, tr("Please enter a movie title")}}};
    return false;
}

QString VMRMedia::movieDescription() const
{
    std::lock_guard lock(lock_);
    return movieDescription_;
}

void VMRMedia::setMovieDescription(const QString& text)
{
    setLastError({});
    {
        std::lock_guard lock(lock_);
        if (movieDescription_ == text && movieDescription_.isNull() == text.isNull())
            return;
        movieDescription_ = text;
    }
    changedValueForKey(QStringLiteral("movieDescription"));
    // The text goes out with the metadata record alone; unlike a new title it does not touch the
    // object name.
    if (performMetadataSync_) {
        incrementVersion();
        republishMetadata();
    }
}

void VMRMedia::setHidden(bool hidden)
{
    // exchange() tests and stores in one step, so when two threads set the same new value, only
    // one of them raises the version and republishes.
    if (hidden_.exchange(hidden) == hidden)
        return;
    changedValueForKey(QStringLiteral("hidden"));
    if (performMetadataSync_) {
        incrementVersion();
        republishMetadata();
    }
}

void VMRMedia::setLocked(bool locked)
{
    // The lock is kept locally: it raises no version and sends nothing. Its effect is in
    // nextActionAvailable(), which refuses the action on a live item while it is set.
    locked_ = locked;
    changedValueForKey(QStringLiteral("locked"));
}

QString VMRMedia::objectName() const
{
    std::lock_guard lock(lock_);
    // Cut on reading; the stored name keeps its full length.
    return objectName_.left(kObjectNameLength);
}

void VMRMedia::setObjectName(const QString& name)
{
    {
        std::lock_guard lock(lock_);
        objectName_ = name;
    }
    changedValueForKey(QStringLiteral("objectName"));
}

void VMRMedia::propagateTitleToObjectName()
{
    // Held across the decision so that two edits never queue renames for the same old name.
    std::lock_guard lock(lock_);
    // The slugs are compared, not the texts, so an edit that leaves the slug alone costs no
    // rename. objectName() takes lock_ a second time here.
    if (NSStringAdditions::slugify(title_) == NSStringAdditions::slugify(objectName())) {
        VMR_LOG_INFO(Uploader, "Didn't rename object - title slug hasn't changed");
        return;
    }
    RemoteOperationsController::remoteOperationsController()->renameMediaToCurrentObjectName(shared_from_this());
}

void VMRMedia::republishMetadata()
{
    RemoteOperationsController::remoteOperationsController()->updateMetadataOnServer(shared_from_this());
}

// ---- publishing state ----

void VMRMedia::setPublished(bool published)
{
    published_ = published;
    // Unpublishing also drops the upload date, object name and version. The empty object name lets
    // encoding() take the title as it then stands for the next run. The media key stays stored but
    // hidden, see mediaKey().
    if (!published) {
        setUploadDate(std::nullopt);
        {
            std::lock_guard lock(lock_);
            objectName_.clear();
        }
        version_ = 0;
    }
    changedValueForKey(QStringLiteral("published"));
}

void VMRMedia::setLive(bool live)
{
    live_ = live;
    changedValueForKey(QStringLiteral("live"));
}

QString VMRMedia::mediaKey() const
{
    std::lock_guard lock(lock_);
    // The key counts only while the item is published; mediaKeyStored() gives it regardless.
    return published_ ? mediaKey_ : QString();
}

QString VMRMedia::mediaKeyStored() const
{
    std::lock_guard lock(lock_);
    return mediaKey_;
}

void VMRMedia::setMediaKey(const QString& key)
{
    {
        std::lock_guard lock(lock_);
        if (mediaKey_ == key)
            return;
        mediaKey_ = key;
    }
    changedValueForKey(QStringLiteral("mediaKey"));
}

std::optional<QDateTime> VMRMedia::uploadDate() const
{
    std::lock_guard lock(lock_);
    // Hides a stored date while the item is unpublished. metadata() therefore reads the field
    // itself, since it needs that date before publishing is done.
    return published_ ? uploadDate_ : std::nullopt;
}

void VMRMedia::setUploadDate(const std::optional<QDateTime>& date)
{
    {
        std::lock_guard lock(lock_);
        // An invalid date is stored as none, so formattedUploadDate() answers "Never" for it.
        uploadDate_ = (date && date->isValid()) ? date : std::nullopt;
    }
    changedValueForKey(QStringLiteral("uploadDate"));
}

QString VMRMedia::formattedUploadDate() const
{
    const auto d = uploadDate();
    if (!d)
        return tr("Never");
    return QLocale().toString(*d, QLocale::ShortFormat);
}

QUrl VMRMedia::publishedURL() const
{
    std::lock_guard lock(lock_);
    // Three cases: an unpublished item has no address, a live one has the stored address, and one
    // between the two gets a predicted address made of the server, the slug of the account name
    // and the slug of the title. Without complete account data the stored address serves there
    // too.
    if (!published_)
        return {};
    if (!live_) {
        CustomerMetadata account;
        if (account.hasAllRequiredFieldsForUploadService()) {
            // The list draws the link: read the name alone, never waiting for the Secret Service.
            const QString name = CustomerMetadata::storedPublishingName();
            return QUrl(stringWithFormat("%@/%@/%@", VMRUploader::mediaServerPublicURL(), NSStringAdditions::slugify(name),
                                         NSStringAdditions::slugify(title_)));
        }
    }
    return publishedURL_;
}

void VMRMedia::setPublishedURL(const QUrl& url)
{
    {
        std::lock_guard lock(lock_);
        publishedURL_ = url;
    }
    changedValueForKey(QStringLiteral("publishedURL"));
    NotificationCenter::defaultCenter().postNotification(kVMRMediaUploaderURLChanged, this);
}

QVariantMap VMRMedia::mostRecentServerInfo() const
{
    std::lock_guard lock(lock_);
    return mostRecentServerInfo_;
}

void VMRMedia::setMostRecentServerInfo(const QVariantMap& record)
{
    // Kept without an announcement. The download reads its host, key and list of extensions from
    // this record, so without it no download address can be built.
    std::lock_guard lock(lock_);
    mostRecentServerInfo_ = record;
}

// ---- metadata ----

QVariantMap VMRMedia::movieMetadata() const
{
    std::lock_guard lock(lock_);
    return movieMetadata_;
}

void VMRMedia::setMovieMetadata(const QVariantMap& metadata)
{
    {
        std::lock_guard lock(lock_);
        movieMetadata_ = metadata;
    }
    changedValueForKey(QStringLiteral("movieMetadata"));
}

// Looks for parts of the codec name in lower case, so "MPEG-4 Video" counts through "mpeg".
// Without metadata the answer is false.
bool VMRMedia::isSourceMediaCompressed() const
{
    const QVariantMap md = movieMetadata();
    if (md.isEmpty())
        return false;
    const QString codec = md.value(kMediaMetadataCodec).toString().toLower();
    return codec.contains(QLatin1String("h.264")) || codec.contains(QLatin1String("x264")) || codec.contains(QLatin1String("mpeg"));
}

QString VMRMedia::describeQTTimeString(const QString& timeString)
{
    // "days:hours:minutes:seconds.units/scale", as the worker writes it.
    static const QRegularExpression form(QStringLiteral("^-?(\\d+):(\\d+):(\\d+):(\\d+)\\.(\\d+)/(\\d+)$"));
    const auto m = form.match(timeString.trimmed());
    if (!m.hasMatch())
        return {};
    // toLong() answers 0 for a number too large for it, so the test below turns away such a scale
    // along with a written 0.
    const long scale = m.captured(6).toLong();
    if (scale <= 0)
        return {};
    // "0:0:1:30.300/600" gives 90 seconds, then 90 * 600 + 300 = 54300 units of 1/600 second,
    // which is 90.5 seconds.
    const qint64 seconds = m.captured(1).toLongLong() * 86400 + m.captured(2).toLongLong() * 3600 + m.captured(3).toLongLong() * 60
        + m.captured(4).toLongLong();
    const QTTime time{seconds * scale + m.captured(5).toLongLong(), scale, 0};
    return QTTimeAsDuration::formatQTTimeAsHMS(time, false).trimmed();
}

QString VMRMedia::formattedDuration() const
{
    return describeQTTimeString(movieMetadata().value(kMediaMetadataDuration).toString());
}

// Prefers the placeholder for a missing file, then the poster from the metadata. If neither is
// there it answers a null image and asks for the metadata again; resolveMetadataCompleted()
// announces "icon" when that read has ended.
QImage VMRMedia::icon()
{
    if (missingLocalFile())
        return missingFileImage();
    QImage poster;
    const QVariant v = movieMetadata().value(kMediaMetadataPoster);
    // The poster may be an image or the bytes of an image file. canConvert() alone would also
    // accept other types that Qt can turn into an image, so the type itself is checked.
    if (v.canConvert<QImage>() && v.metaType() == QMetaType::fromType<QImage>())
        poster = v.value<QImage>();
    else if (!v.toByteArray().isEmpty())
        poster.loadFromData(v.toByteArray());
    if (poster.isNull())
        resolveMovieMetadataInABit();
    return poster;
}

void VMRMedia::resolveMovieMetadata()
{
    // The file is tested first, so a missing one does not take the flag. exchange() lets one
    // caller through; the flag then stays set until resolveMetadataCompleted() clears it, and
    // further requests return here meanwhile.
    if (missingLocalFile() || metadataBeingResolved_.exchange(true))
        return;
    if (movieMetadataIsCurrent()) {
        metadataBeingResolved_ = false;
        return;
    }
    try {
        RemoteOperationsController::remoteOperationsController()->setMovieMetadataOn(shared_from_this());
    } catch (const VMRException& e) {
        // If the read could not be started, no completion will follow to clear the flag, and
        // leaving it set would block later attempts.
        metadataBeingResolved_ = false;
        VMR_LOG_ERROR(Uploader, "Unable to resolve the metadata of %@: %@", path(), e.reason());
    }
}

bool VMRMedia::movieMetadataIsCurrent() const
{
    const QVariantMap md = movieMetadata();
    // Metadata without poster bytes counts as out of date, so that the read is tried again.
    if (md.value(kMediaMetadataPoster).toByteArray().isEmpty())
        return false;
    // Facts read from a temporary file that has since become the movie, or from the movie before
    // it grew or was replaced, are of another file.
    const QString file = path();
    if (md.contains(kMediaMetadataPath) && md.value(kMediaMetadataPath).toString() != file)
        return false;
    // A recorded size of 1000 bytes against a file that now has 1500 means the file has changed.
    // Metadata without a recorded size passes.
    return !md.contains(kMediaMetadataSize) || md.value(kMediaMetadataSize).toLongLong() == QFileInfo(file).size();
}

void VMRMedia::resolveMovieMetadataInABit()
{
    // icon() can call this on every redraw, so the completed reads are limited to
    // kMaxMetadataAttempts; a movie that yields no poster is not asked forever.
    if (metadataResolutionAttempts_ >= kMaxMetadataAttempts || !QCoreApplication::instance())
        return;
    std::weak_ptr<VMRMedia> weak = weak_from_this();
    // The single-shot timer needs the event loop of the main thread. Both steps hold only a weak
    // reference, so an item removed within the two seconds is simply not read.
    performOnMainThread([weak] {
        QTimer::singleShot(2000, QCoreApplication::instance(), [weak] {
            if (auto self = weak.lock())
                self->resolveMovieMetadata();
        });
    },
                        false);
}

void VMRMedia::resolveMetadataCompleted()
{
    // Cleared before the icon is announced, so that a redraw which still finds no poster can lead
    // to another read. The attempt is counted whatever the read brought.
    metadataBeingResolved_ = false;
    changedValueForKey(QStringLiteral("icon"));
    ++metadataResolutionAttempts_;
}

QString VMRMedia::getUTCFormateDate(const QDateTime& date)
{
    return date.toTimeZone(QTimeZone::utc()).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

// Builds the record for the server. It is not const because it may move the upload date to the
// present, see below.
QVariantMap VMRMedia::metadata()
{
    // Every entry on its own: a missing title must not take the other entries with it, since
    // "replace_metadata" replaces the server's whole record.
    QVariantMap md;
    const QString t = title(), d = movieDescription();
    // A null text is left out, while an empty one is sent and so can clear the server's text.
    if (!t.isNull())
        md.insert(QStringLiteral("title"), t);
    md.insert(QStringLiteral("version"), qlonglong(version()));
    md.insert(QStringLiteral("duration"), movieMetadata().value(kMediaMetadataDuration).toString());
    md.insert(QStringLiteral("hidden"), hidden());
    if (!d.isNull())
        md.insert(QStringLiteral("description"), d);
    std::optional<QDateTime> date;
    {
        // Read from the field, since uploadDate() would hide the date of an item not yet
        // published.
        std::lock_guard lock(lock_);
        date = uploadDate_;
    }
    if (date) {
        // A date on an item that is not published yet belongs to a run still under way, so it is
        // moved to now and stored. A published item keeps its date.
        if (!published()) {
            date = QDateTime::currentDateTime();
            setUploadDate(date);
        }
        // The same moment twice, once in the date's own zone with its offset and once in UTC.
        // "time" is the time of this call in seconds since the epoch, with the milliseconds as
        // fraction.
        md.insert(QStringLiteral("uploadDate"), dateDescription(*date));
        md.insert(QStringLiteral("uploadUTCDate"), getUTCFormateDate(*date));
        md.insert(QStringLiteral("time"), double(QDateTime::currentMSecsSinceEpoch()) / 1000.0);
    }
    return md;
}

QString VMRMedia::dateDescription(const QDateTime& date)
{
    // Minutes from UTC: -19800 seconds give -330, and 330 / 60 = 5 with 330 % 60 = 30 left is
    // written "-0530". The sign is written apart so that the division works on a positive number.
    const int offset = date.offsetFromUtc() / 60;
    const int a = std::abs(offset);
    return date.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss ")) + (offset < 0 ? QLatin1Char('-') : QLatin1Char('+'))
        + QStringLiteral("%1%2").arg(a / 60, 2, 10, QLatin1Char('0')).arg(a % 60, 2, 10, QLatin1Char('0'));
}

// Reads back what dateDescription() writes; text of another form gives no value.
std::optional<QDateTime> VMRMedia::dateFromDescription(const QString& text)
{
    static const QRegularExpression form(QStringLiteral("^(\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}) ([+-])(\\d{2})(\\d{2})$"));
    const auto m = form.match(text.trimmed());
    if (!m.hasMatch())
        return std::nullopt;
    QDateTime local = QDateTime::fromString(m.captured(1), QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    // The pattern checks only the digits; a month 13 passes it and is caught here.
    if (!local.isValid())
        return std::nullopt;
    // Seconds from UTC: "+0130" gives (1 * 60 + 30) * 60 = 5400. Setting the zone afterwards keeps
    // the clock time as written and only changes the moment it stands for.
    const int offset = (m.captured(3).toInt() * 60 + m.captured(4).toInt()) * 60 * (m.captured(2) == QLatin1String("-") ? -1 : 1);
    local.setTimeZone(QTimeZone(offset));
    return local;
}

void VMRMedia::setupUploaderStateFromSelf(VMRUploader& uploader) const
{
    // Held over both reads so that key and name belong together; objectName() takes it again. The
    // key is passed on even while the item is unpublished.
    std::lock_guard lock(lock_);
    uploader.setMediaKey(mediaKey_);
    uploader.setObjectName(objectName());
}

// ---- state ----

int VMRMedia::state() const
{
    // The highest of three sources wins: the state set directly, the tasks reported through
    // startDoing() and the work found queued. The numeric order of the state constants is thus
    // their order of precedence.
    return std::max({int(state_), stateBasedOnTasksInProgress(), stateBasedOnWhatIsQueued()});
}

int VMRMedia::stateBasedOnTasksInProgress() const
{
    std::lock_guard lock(tasksLock_);
    // startDoing() keeps the list sorted as text, so the last entry is the highest state as long
    // as the state numbers have equally many digits.
    return tasksInProgress_.isEmpty() ? 0 : tasksInProgress_.last().toInt();
}

int VMRMedia::stateBasedOnWhatIsQueued() const
{
    // Encoding is asked first, so it shows while uploads of the same item are running or waiting.
    if (videoEncodingInProgress_)
        return Encoding;
    if (uploadInProgress_ || VMRQueueFactory::defaultQueueFactory().uploadOperationQueueForMedia(queueIdentity())->operationCount() > 0)
        return Uploading;
    return Idle;
}

QStringList VMRMedia::tasksInProgress() const
{
    std::lock_guard lock(tasksLock_);
    return tasksInProgress_;
}

// Marks a task as running until finishDoing() is called with the same state. 0 is ignored, as it
// would add nothing to the maximum taken in state().
void VMRMedia::startDoing(int state)
{
    if (state == 0)
        return;
    {
        std::lock_guard lock(tasksLock_);
        tasksInProgress_.append(QString::number(state));
        tasksInProgress_.sort();
    }
    changedValueForKey(QStringLiteral("state"));
}

void VMRMedia::finishDoing(int state)
{
    {
        std::lock_guard lock(tasksLock_);
        // Removes each entry of this state in one call, however often it was started.
        tasksInProgress_.removeAll(QString::number(state));
        tasksInProgress_.sort();
    }
    changedValueForKey(QStringLiteral("state"));
}

void VMRMedia::setStateOnMainThread(int state)
{
    // Off the main thread state_ changes only when the main thread gets to it, which is why
    // downloadTo() also stores the state directly. The value announced is the combined state(),
    // which may be higher than the one set.
    onMain([state](VMRMedia& m) {
        m.state_ = state;
        m.didChangeValueForKey(QStringLiteral("state"), {}, m.state());
    });
}

QString VMRMedia::stringFromState(int state)
{
    switch (state) {
    case Idle: return tr("Idle");
    case Synchronizing: return tr("Synchronizing");
    case GettingInfo: return tr("Getting info");
    case UpdatingMetadata: return tr("Updating metadata");
    case Renaming: return tr("Renaming");
    case Removing: return tr("Removing");
    case Uploading: return tr("Uploading");
    case Encoding: return tr("Encoding");
    case Downloading: return tr("Downloading");
    default: return QString::number(state);
    }
}

QString VMRMedia::currentActionName() const
{
    switch (state()) {
    // A rename shows no action text; states without a case of their own, Idle included, read
    // "Updating".
    case Renaming: return QString();
    case Removing: return tr("Unpublishing");
    case Uploading: return tr("Uploading");
    case Encoding: return tr("Encoding");
    case Downloading: return tr("Downloading");
    default: return tr("Updating");
    }
}

QString VMRMedia::nextActionName() const
{
    const int s = state();
    if (s == Uploading || s == Encoding || s == Downloading)
        return tr("Cancel");
    // An item that has its key but is not live yet still offers "Publish", as its upload was not
    // finished.
    if (published() && live())
        return tr("Unpublish");
    return tr("Publish");
}

bool VMRMedia::nextActionAvailable() const
{
    const int s = state();
    // No action while the item is being changed on the server. Uploading, encoding and downloading
    // are not listed, since their action is to cancel.
    if (s == Synchronizing || s == UpdatingMetadata || s == Renaming || s == Removing)
        return false;
    // The lock stands in the way only for a live item; a locked item that is not live can still be
    // published.
    if (published() && live() && locked())
        return false;
    return true;
}

bool VMRMedia::downloadActionAvailable() const
{
    return nextActionAvailable() && missingLocalFile() && published() && live() && !publishedURL().isEmpty();
}

bool VMRMedia::findActionAvailable() const
{
    return nextActionAvailable() && missingLocalFile();
}

// ---- progress ----

float VMRMedia::progress() const
{
    const int s = state();
    if (s == Uploading || s == Encoding) {
        const int expected = expectedTasks_;
        if (expected <= 0)
            return 0.0f;
        // Finished tasks plus the running fractions over the expected tasks: with two variants, 4
        // tasks, one of them done and an encode at 0.5, this is 1.5 / 4 = 0.375. Other states use
        // the plain fraction, such as a download's.
        const float p = (float(completedTasks_) + currentEncodingProgress_ + currentUploadProgress_) / float(expected);
        return std::max(0.0f, p);
    }
    return progress_;
}

void VMRMedia::setProgress(float fraction)
{
    progress_ = fraction;
    // Announces directly, so it belongs on the main thread; other threads use
    // setProgressThreadSafe(). While uploading or encoding, the value sent is the one computed
    // from the tasks, not the fraction given.
    didChangeValueForKey(QStringLiteral("progress"), {}, progress());
    NotificationCenter::defaultCenter().postNotification(kVMRMediaProgressChanged, this);
}

void VMRMedia::uploadTaskComplete()
{
    // The finished share moves from the fraction into the count: 0 tasks + 1.0 becomes 1 task + 0,
    // so the total stays the same.
    ++completedTasks_;
    currentUploadProgress_ = 0;
    changedValueForKey(QStringLiteral("state"));
}

void VMRMedia::encodeTaskComplete()
{
    ++completedTasks_;
    currentEncodingProgress_ = 0;
    changedValueForKey(QStringLiteral("state"));
}

QList<int> VMRMedia::encodingVariants() const
{
    QList<int> v;
    if (encodeToiPhone_)
        v.append(VideoConversion::kTypeIPod);
    if (encodeToiPad_)
        v.append(VideoConversion::kTypeIPad);
    if (encodeToH264_)
        v.append(VideoConversion::kTypeH264);
    return v;
}

// Clears the counts of the previous run. It has to come before expectEncodeAndUploadOperation(),
// whose tasks it would otherwise wipe out.
void VMRMedia::prepareForEncodingAndUploadSpecification()
{
    currentUploadProgress_ = 0;
    currentEncodingProgress_ = 0;
    progress_ = 0;
    expectedTasks_ = 0;
    completedTasks_ = 0;
}

void VMRMedia::expectEncodeAndUploadOperation()
{
    // One task for the encode and one for the upload, matched by encodeTaskComplete() and
    // uploadTaskComplete(). Three variants make 6.
    expectedTasks_ += 2;
}

void VMRMedia::encodeOrUploadStateChange()
{
    // Clears both flags; what state() answers then depends on the tasks and on what is still
    // queued.
    videoEncodingInProgress_ = false;
    uploadInProgress_ = false;
    changedValueForKey(QStringLiteral("state"));
}

// ---- thread-safe setters: the value at once, the announcement on the main thread ----

void VMRMedia::setLiveThreadSafe(bool live)
{
    setLive(live);
}

void VMRMedia::setPublishedThreadSafe(bool published)
{
    setPublished(published);
}

void VMRMedia::setURLAndPublishedThreadSafe(const QUrl& url)
{
    setPublishedURL(url);
    setPublished(true);
    // Announced again because the first time the item may not have been published yet, and
    // publishedURL() answers an empty address until it is.
    changedValueForKey(QStringLiteral("publishedURL"));
}

void VMRMedia::setProgressThreadSafe(float fraction)
{
    progress_ = fraction;
    // Reads progress_ when it runs instead of carrying the fraction along, so announcements that
    // queued up show the newest value rather than stepping through old ones.
    onMain([](VMRMedia& m) { m.setProgress(m.progress_); });
}

void VMRMedia::setCurrentUploadProgressThreadSafe(float fraction)
{
    currentUploadProgress_ = fraction;
    changedValueForKey(QStringLiteral("currentUploadProgress"));
}

void VMRMedia::setCurrentEncodeProgressThreadSafe(float fraction)
{
    currentEncodingProgress_ = fraction;
    changedValueForKey(QStringLiteral("currentEncodingProgress"));
}

void VMRMedia::setUploadDateThreadSafe(const std::optional<QDateTime>& date)
{
    setUploadDate(date);
}

void VMRMedia::setUploadDateAndMakePublishedNotificationOnMainThread(const QDateTime& date)
{
    bool differs = false;
    {
        std::lock_guard lock(lock_);
        // A date equal to the stored one leaves published_ as it is. Both fields are stored before
        // either key is announced, since uploadDate() would hide the new date while published_ is
        // still false.
        differs = !uploadDate_ || *uploadDate_ != date;
        if (differs)
            uploadDate_ = date;
    }
    if (differs)
        published_ = true;
    changedValueForKey(QStringLiteral("uploadDate"));
    changedValueForKey(QStringLiteral("published"));
}

// ---- errors ----

VMRError VMRMedia::lastError() const
{
    std::lock_guard lock(lock_);
    return lastError_;
}

void VMRMedia::setLastError(const VMRError& error)
{
    {
        std::lock_guard lock(lock_);
        // The same error again is not announced, so observers are not told twice of one failure.
        if (lastError_ == error)
            return;
        lastError_ = error;
    }
    changedValueForKey(QStringLiteral("lastErrorPrivate"));
}

VMRError VMRMedia::constructError(const QString& message) const
{
    return VMRError{kVMRErrorDomainMedia, -1, {{kErrorDescriptionKey, message}}};
}

// ---- actions ----

void VMRMedia::performNextAction()
{
    const int s = state();
    // Depends on the order of the state constants: states from Renaming upward are cancelled,
    // while lower ones go on to publishing.
    if (s >= Renaming) {
        VMR_LOG_INFO(Uploader, "Cancelling current operation with state %@", stringFromState(s));
        setCancelCurrentOperation();
        return;
    }
    if (missingLocalFile()) {
        VMR_LOG_ERROR(Uploader, "VMRUploader was asked to upload a movie, but the original file has gone missing!");
        return;
    }
    startEncodingAndUploadProcess();
}

// Answers false without starting anything when the file is missing or a conversion for this item
// is already under way.
bool VMRMedia::startEncodingAndUploadProcess()
{
    auto self = shared_from_this();
    if (missingLocalFile() || RemoteOperationsController::remoteOperationsController()->conversionBeingPerformedFor(self))
        return false;
    encoding();
    return true;
}

void VMRMedia::encoding()
{
    {
        std::lock_guard lock(lock_);
        // Empty for a new item and after setPublished(false), so the run takes the title. An item
        // that already has an object name keeps it.
        if (objectName_.isEmpty())
            objectName_ = title_;
    }
    setLastError({});
    // Cleared before the run is handed over; the flag of an earlier cancel would otherwise still
    // stand when the work begins.
    cancelCurrentOperation_ = false;
    RemoteOperationsController::remoteOperationsController()->encodeAndUploadFor(shared_from_this());
}

void VMRMedia::setCancelCurrentOperation()
{
    VMRQueueFactory& queues = VMRQueueFactory::defaultQueueFactory();
    queues.operationQueueForMedia(queueIdentity())->cancelAllOperations();
    queues.uploadOperationQueueForMedia(queueIdentity())->cancelAllOperations();
    // An item with a key but no finished upload goes back to unpublished, the same outcome that
    // decoding gives a publish that was cut off. A live item stays published.
    if (published() && !live()) {
        setPublishedThreadSafe(false);
        setLiveThreadSafe(false);
    }
    // Ends a running download, which polls this flag rather than sitting in one of the queues. It
    // stays set until encoding() or resetDownloadVariables() clears it.
    cancelCurrentOperation_ = true;
    changedValueForKey(QStringLiteral("cancelCurrentOperation"));
}

bool VMRMedia::unpublishBlocking()
{
    return RemoteOperationsController::remoteOperationsController()->removeMediaFromServerBlocking(shared_from_this());
}

// Takes the item back to unpublished. The stored address may remain, as publishedURL() does not
// show it while the item is unpublished.
void VMRMedia::resetStateBasedOnUploadFailure()
{
    setCurrentUploadProgressThreadSafe(0);
    setProgressThreadSafe(0);
    setPublishedThreadSafe(false);
    setLiveThreadSafe(false);
    setUploadDateThreadSafe(std::nullopt);
    setStateOnMainThread(Idle);
}

void VMRMedia::resetStateAfterUnpublish()
{
    resetStateBasedOnUploadFailure();
    // After a removal the old address leads nowhere, so it is cleared as well.
    setPublishedURL(QUrl());
}

// Forgets what ties the item to the server, its id, key, object name, version and date, and keeps
// the title, description and file, so that it can be published afresh.
void VMRMedia::wasNotSyncedWithServer()
{
    setUploadDate(std::nullopt);
    updateOID(0);
    version_ = 0;
    setMediaKey(QString());
    setObjectName(QString());
    setPublished(false);
    setLive(false);
}

void VMRMedia::removeExternalObservers()
{
    NotificationCenter::defaultCenter().postNotification(kVMRMediaBeingCleanedUp, this);
}

void VMRMedia::cleanUp()
{
    auto queue = VMRQueueFactory::defaultQueueFactory().operationQueueForMedia(queueIdentity());
    queue->cancelAllOperations();
    // Waits for the operations of this item to end, so it must not be called from one of them.
    queue->waitUntilAllOperationsAreFinished();
    cancelCurrentOperation_ = true;
    // Joined before lock_ is taken: the download thread needs lock_ to finish, and holding it here
    // would leave both waiting. On the download thread itself the join is skipped.
    if (download_.joinable() && download_.get_id() != std::this_thread::get_id())
        download_.join();
    std::lock_guard lock(lock_);
    mostRecentServerInfo_.clear();
}

// ---- delegate ----

void VMRMedia::setDelegate(std::weak_ptr<VMRMediaDelegate> delegate)
{
    std::lock_guard lock(lock_);
    delegate_ = std::move(delegate);
}

std::shared_ptr<VMRMediaDelegate> VMRMedia::delegate() const
{
    std::lock_guard lock(lock_);
    // The delegate is held weakly. The shared pointer returned keeps it alive for the caller's
    // use, and it is null when the delegate is gone or was never set.
    return delegate_.lock();
}

// ---- feedback ----

void VMRMedia::provideUserFeedback(const QString& status)
{
    if (auto d = delegate())
        d->provideUserFeedback(status);
}

// Records the error, puts the title or the published state back where needed, then tells the
// delegate, which thus sees the item as it is after the failure. operation may be null; the error
// is then treated as one of publishing.
void VMRMedia::operationFailedWithError(VMROperation* operation, const VMRError& error)
{
    // Reading the movie's metadata (from the worker) is no part of publishing: a publishing run
    // under way tells its own outcome (its encoder needs the same worker, and says so when it
    // does not answer), which this failure must neither spoil nor stand in for.
    const bool metadataOnly = operation && operation->className() == QLatin1String("SetupMovieMetadataOperation");
    if (metadataOnly && isUploading()) {
        VMR_LOG_ERROR(Uploader, "The metadata of %@ could not be read while it is being published: %@", path(), error.localizedDescription());
        return;
    }
    setLastError(error);
    if (operation && operation->className() == QLatin1String("RenameMediaOperation") && !objectName().isEmpty()) {
        // The server kept the old name: show it again, without sending it back. An item the
        // server has no name for keeps the title the user gave it (an empty one would blank it).
        setPerformMetadataSync(false);
        setTitle(objectName());
        setPerformMetadataSync(true);
    }
    // Nor does it unpublish: that would clear the object name a publishing run takes from the
    // title, and the next run would fail for a missing title instead.
    if (!live() && !metadataOnly) {
        setUploadDateThreadSafe(std::nullopt);
        setPublishedURL(QUrl());
        setPublishedThreadSafe(false);
    }
    if (auto d = delegate())
        d->operationFailedWithError(operation, error);
    changedValueForKey(QStringLiteral("state"));
}

void VMRMedia::operationSucceeded()
{
    if (auto d = delegate())
        d->operationSucceeded();
    // state() is partly worked out from queues and tasks, so it can change without being set; the
    // end of an operation is therefore announced here.
    changedValueForKey(QStringLiteral("state"));
}

void VMRMedia::mediaRemovedFromServer(VMRMediaTasks* media)
{
    if (auto d = delegate())
        d->mediaRemovedFromServer(media);
    changedValueForKey(QStringLiteral("state"));
}

void VMRMedia::uploadCompleted(VMRMediaTasks* media)
{
    if (auto d = delegate())
        d->uploadCompleted(media);
    changedValueForKey(QStringLiteral("state"));
}
