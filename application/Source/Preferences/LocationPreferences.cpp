/*
 * Lets the user choose the folders for completed and temporary recordings, and shows the size of
 * the thumbnail cache and of the temporary folder. refreshCachesOnBackgroundThread() measures each
 * on its own thread; the results are posted to the main thread, where the fields change and their
 * keys are announced to the labels. The two busy flags keep that method from starting a
 * measurement that is still under way. A new temporary folder sets switchedFolders_, which stops a
 * running walk and leads to a fresh one. The destructor joins both threads, since they use the
 * pane.
 */
#include "LocationPreferences.h"

#include "Log.h"
#include "PaneControls.h"
#include "PreferencesController.h"
#include "RecordingImageCache.h"
#include "StandardPaths.h"
#include "UserDefaults.h"
#include "VMRAlert.h"
#include "VMRException.h"

#include <QCoreApplication>
#include <QEvent>
#include <QFileDialog>
#include <QGridLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QWidget>

namespace {

const bool registered = [] {
    GenericPreferencesPaneController2::registerClass(QStringLiteral("LocationPreferences"), [] { return new LocationPreferences; });
    return true;
}();

QString localized(const char* text) { return QCoreApplication::translate("Preferences", text); }

// Gives an empty string when the user cancels or nothing is selected; both callers then leave the
// setting alone.
QString folderPanel(const QString& start, const QString& title, const QString& message)
{
    QFileDialog panel(VMRAlert::parentForAlerts(), title, start);
    panel.setFileMode(QFileDialog::Directory);
    panel.setOption(QFileDialog::ShowDirsOnly, true);
    panel.setLabelText(QFileDialog::Accept, localized("Choose"));
    panel.setToolTip(message);
    // The message as a line of the panel, below its list (Qt's own panel: a desktop's would
    // have no room for it).
    panel.setOption(QFileDialog::DontUseNativeDialog, true);
    // The message goes in a new row after the last, across all columns. If the layout is not a
    // grid, the cast gives null and the message remains as the tool tip only.
    if (auto* grid = qobject_cast<QGridLayout*>(panel.layout())) {
        auto* line = new QLabel(message, &panel);
        line->setObjectName(QStringLiteral("message"));
        line->setWordWrap(true);
        grid->addWidget(line, grid->rowCount(), 0, 1, grid->columnCount());
    }
    if (panel.exec() != QDialog::Accepted || panel.selectedFiles().isEmpty())
        return {};
    return panel.selectedFiles().constFirst();
}

} // namespace

LocationPreferences::LocationPreferences()
{
    folderObserver_ = UserDefaults::standard().addObserver(kTemporaryStoragePath, [this](const Change&) {
        // Read by a walk under way on its own thread, which then stops.
        switchedFolders_ = true;
        // The queued call moves to the pane's thread, whose event loop the timer needs. If the old
        // walk still runs after the 500 ms, the refresh skips the temporary folder, and the end of
        // that walk starts the next one.
        QMetaObject::invokeMethod(
            this, [this] { QTimer::singleShot(500, this, [this] { refreshCachesOnBackgroundThread(); }); }, Qt::QueuedConnection);
    });
}

LocationPreferences::~LocationPreferences()
{
    // The order counts: first no new notifications, then closing_, which makes
    // progressDuringDiscovery() answer false, then the joins. Nothing here cuts the cache
    // measurement short, so its join waits until it is done.
    UserDefaults::standard().removeObserver(folderObserver_);
    closing_ = true;
    if (cacheThread_.joinable())
        cacheThread_.join();
    if (temporaryThread_.joinable())
        temporaryThread_.join();
}

QString LocationPreferences::paneName() const { return localized("Storage"); }

QString LocationPreferences::paneToolTip() const { return localized("File storage paths and options"); }

// The names must match those passed to setFlag() and setSize(), because the size rows read their
// values back through this method when a key is announced.
QVariant LocationPreferences::valueForKey(const QString& key) const
{
    if (key == QStringLiteral("findingSize"))
        return findingSize_;
    if (key == QStringLiteral("findingTemporarySize"))
        return findingTemporarySize_;
    if (key == QStringLiteral("cacheSize"))
        return cacheSize_;
    if (key == QStringLiteral("temporarySize"))
        return temporarySize_;
    if (key == QStringLiteral("switchedFolders"))
        return bool(switchedFolders_);
    return GenericPreferencesPaneController2::valueForKey(key);
}

// The field changes before the announcement, so an observer that reads the key again gets the new
// value.
void LocationPreferences::setFlag(bool& field, const char* key, bool value)
{
    const bool old = field;
    field = value;
    didChangeValueForKey(QString::fromLatin1(key), old, value);
}

void LocationPreferences::setSize(float& field, const char* key, float value)
{
    const float old = field;
    field = value;
    didChangeValueForKey(QString::fromLatin1(key), old, value);
}

std::shared_ptr<RecordingImageCacheService> LocationPreferences::imageCache()
{
    if (!imageCache_)
        imageCache_ = RecordingImageCache::defaultCache();
    return imageCache_;
}

QString LocationPreferences::chooseFolder(const QString& key, const QString& title, const QString& message)
{
    const QString start = UserDefaults::standard().stringForKey(key);
    // A chooser_ that is set takes the place of the dialog and gets the same start folder and
    // texts.
    return chooser_ ? chooser_(start, title, message) : folderPanel(start, title, message);
}

void LocationPreferences::chooseSaveFolder()
{
    const QString folder = chooseFolder(kMovieDestination, localized("Choose completed movie storage location"),
                                        localized("Choose the folder for completed recordings"));
    if (folder.isEmpty())
        return;
    UserDefaults::standard().setObject(kMovieDestination, folder);
    UserDefaults::standard().synchronize();
    switchedFolders_ = true;
}

void LocationPreferences::chooseTemporaryFolder()
{
    const QString folder = chooseFolder(kTemporaryStoragePath, localized("Choose temporary storage location"),
                                        localized("Choose the folder to use for temporary storage"));
    if (folder.isEmpty())
        return;
    // Recordings in progress must not lie where another user can read or swap them; such a
    // folder would be replaced by the private one at the next start anyway.
    if (!StandardPaths::isOwnFolder(folder)) {
        VMRAlert::alertWithMessageText(localized("This folder cannot hold recordings in progress"), localized("OK"), QString(), QString(),
                                       localized("Choose a folder of your own: %1 belongs to another user or is not a folder.").arg(folder))
            ->runModal();
        return;
    }
    // Storing the path notifies the observer made in the constructor, which sees to the new
    // measurement.
    UserDefaults::standard().setObject(kTemporaryStoragePath, folder);
    UserDefaults::standard().synchronize();
}

void LocationPreferences::cleanCaches()
{
    // The new size is measured on the calling thread, after the deletion, but still reaches the
    // label through the queued call.
    imageCache()->deleteAllCaches();
    findCacheSize();
}

void LocationPreferences::refreshCachesOnBackgroundThread()
{
    if (!findingSize_) {
        // Set before the thread starts, so a second call in the meantime finds it and does
        // nothing.
        setFlag(findingSize_, "findingSize", true);
        // A thread that has finished is still joinable and must be joined before its object takes
        // a new one. With the flag clear, its result was already posted as its last step, so the
        // wait is short.
        if (cacheThread_.joinable())
            cacheThread_.join();
        cacheThread_ = NamedThread(QStringLiteral("cache size"), [this] { findCacheSize(); });
    }
    if (!findingTemporarySize_) {
        setFlag(findingTemporarySize_, "findingTemporarySize", true);
        if (temporaryThread_.joinable())
            temporaryThread_.join();
        temporaryThread_ = NamedThread(QStringLiteral("temporary folder size"), [this] { findTemporaryCacheSize(); });
    }
}

void LocationPreferences::findCacheSize()
{
    // -1 marks a failure. The queued call below then skips the size but clears the busy flag all
    // the same, or later refreshes would skip the cache for good.
    float size = -1;
    try {
        size = imageCache()->sizeOfCacheInMb();
    } catch (const VMRException& e) {
        VMR_LOG_ERROR(Application, "Error findingsize, %@", e);
    }
    // The previous size stays on display after a failure.
    QMetaObject::invokeMethod(
        this,
        [this, size] {
            if (size >= 0)
                setSize(cacheSize_, "cacheSize", size);
            setFlag(findingSize_, "findingSize", false);
        },
        Qt::QueuedConnection);
}

void LocationPreferences::findTemporaryCacheSize()
{
    // Cleared before the path is read: a change in between costs at most one extra walk, while the
    // reverse order could wipe out the sign of a change and leave the old folder's size.
    switchedFolders_ = false;
    float size = -1;
    try {
        const QString folder = UserDefaults::standard().stringForKey(kTemporaryStoragePath);
        // A sizer_ that is set replaces the real walk; either one gets this pane along with the
        // folder.
        size = sizer_ ? sizer_(folder, this) : NSFileManagerNameForTempFile::sizeOfFolderInMb(folder, this);
    } catch (const VMRException& e) {
        VMR_LOG_ERROR(Application, "Error finding temporary size, %@", e);
    }
    // Taken before the result is posted; a folder changed later is covered by the observer's own
    // delayed refresh.
    const bool again = switchedFolders_;
    // With this as the context object, Qt drops the call if the pane is destroyed before it runs.
    QMetaObject::invokeMethod(
        this,
        [this, size, again] {
            // The walk measures in MB and the field holds GB: 2560 / 1024 gives 2.5.
            if (size >= 0)
                setSize(temporarySize_, "temporarySize", size / 1024);
            // Must come before the refresh below, which passes over the temporary folder while
            // this flag is set.
            setFlag(findingTemporarySize_, "findingTemporarySize", false);
            // A folder changed during this walk: measure the current one from the start.
            if (again)
                refreshCachesOnBackgroundThread();
        },
        Qt::QueuedConnection);
}

// Posts the running total, so the figure grows during the walk, and then answers whether to go on:
// not after a change of folder, not while the pane is closing, and not when the preferences are
// out of sight.
bool LocationPreferences::progressDuringDiscovery(const QString&, float sizeInMb)
{
    QMetaObject::invokeMethod(this, [this, sizeInMb] { setSize(temporarySize_, "temporarySize", sizeInMb / 1024); }, Qt::QueuedConnection);
    if (switchedFolders_ || closing_)
        return false;
    return windowVisible();
}

// A controller's answer counts when there is one; a pane without one goes by the show and hide
// events of its view.
bool LocationPreferences::windowVisible() const
{
    if (PreferencesController* c = controller())
        return c->isShowingPreferences();
    return viewVisible_;
}

// Only takes note of the view's visibility, so windowVisible() can answer from a field; the event
// itself goes on to the base class.
bool LocationPreferences::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::Show || event->type() == QEvent::Hide)
        if (auto* w = qobject_cast<QWidget*>(watched))
            viewVisible_ = w->isVisible();
    return GenericPreferencesPaneController2::eventFilter(watched, event);
}

QWidget* LocationPreferences::loadView()
{
    auto* view = new QWidget;
    view->installEventFilter(this);
    auto* grid = new QGridLayout(view);
    int row = 0;
    // row is shared by reference with sizeRow and raised as the last cell is added, so rows appear
    // in the order of the calls.
    auto folderRow = [&](const QString& title, const QString& key, void (LocationPreferences::*choose)()) {
        auto* path = new QLabel(view);
        path->setObjectName(key);
        path->setTextInteractionFlags(Qt::TextSelectableByMouse);
        // Widgets may be touched only on the main thread, hence the option. The pane's own keys
        // below do without it, since setFlag() and setSize() are run there.
        PaneControls::follow(
            UserDefaults::standard(), key, path, [path](const QVariant& v) { path->setText(v.toString()); }, ObserveOnMainThread);
        auto* button = new QPushButton(localized("Choose..."), view);
        QObject::connect(button, &QPushButton::clicked, this, choose);
        grid->addWidget(new QLabel(title, view), row, 0);
        grid->addWidget(path, row, 1);
        grid->addWidget(button, row++, 2);
    };
    folderRow(localized("Completed movies:"), kMovieDestination, &LocationPreferences::chooseSaveFolder);
    folderRow(localized("Temporary storage:"), kTemporaryStoragePath, &LocationPreferences::chooseTemporaryFolder);

    auto sizeRow = [&](const QString& title, const char* sizeKey, const char* busyKey, const char* unit, auto&& buttonAction,
                       const QString& buttonTitle) {
        auto* size = new QLabel(view);
        size->setObjectName(QString::fromLatin1(sizeKey));
        auto* busy = new QProgressBar(view);
        // An empty range turns the bar into a busy indicator without a percentage.
        busy->setRange(0, 0);
        busy->setMaximumWidth(60);
        // Captures by value, as it is called long after loadView() has returned.
        auto show = [this, size, busy, sizeKey, busyKey, unit] {
            size->setText(QStringLiteral("%1 %2").arg(valueForKey(QString::fromLatin1(sizeKey)).toDouble(), 0, 'f', 2).arg(QString::fromLatin1(unit)));
            busy->setVisible(valueForKey(QString::fromLatin1(busyKey)).toBool());
        };
        // Both keys lead to the same function, so the figure and the busy bar are brought up to
        // date together whichever of them changes.
        for (const char* key : {sizeKey, busyKey})
            PaneControls::follow(*this, QString::fromLatin1(key), size, [show](const QVariant&) { show(); });
        auto* button = new QPushButton(buttonTitle, view);
        QObject::connect(button, &QPushButton::clicked, this, buttonAction);
        grid->addWidget(new QLabel(title, view), row, 0);
        auto* line = new QHBoxLayout;
        line->addWidget(size);
        line->addWidget(busy);
        line->addStretch();
        grid->addLayout(line, row, 1);
        grid->addWidget(button, row++, 2);
    };
    // The units must fit the fields: cacheSize is kept in MB as measured, temporarySize has
    // already been divided by 1024.
    sizeRow(localized("Thumbnail cache:"), "cacheSize", "findingSize", "MB", [this] { cleanCaches(); }, localized("Clean Caches"));
    sizeRow(localized("Temporary folder:"), "temporarySize", "findingTemporarySize", "GB", [this] { refreshTempSpaceFree(); }, localized("Refresh"));
    grid->setRowStretch(row, 1);
    // The measurements start when the pane's controls exist.
    QMetaObject::invokeMethod(this, [this] { refreshCachesOnBackgroundThread(); }, Qt::QueuedConnection);
    return view;
}
