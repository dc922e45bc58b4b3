// The library's popups (the first-time publishing prompt and quick edit), the file panels of the
// selection (find, download, add) and the link copy.

#include "VMRMediaController.h"

#include "CustomerMetadata.h"
#include "Format.h"
#include "NSString+Additions.h"
#include "HideyWindowThing.h"
#include "Log.h"
#include "TipRotation.h"
#include "UserDefaults.h"
#include "VMRMedia.h"
#include "VMRUploader.h"
#include "VMRUploaderFactory.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QCursor>
#include <QDesktopServices>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

namespace {

// Serves the actions on the current selection, opens the account and help pages, and runs two
// popups anchored in the application window. The last click position is shared by all controllers
// through this variable: it is recorded in global coordinates, places a popup when that is
// created, and is reset by hideFirstTimeWindow. Each popup is built on first need, reused while
// its pointer is set, and dropped by its close method, after which the next request builds a new
// one. Widget callbacks hold the controller weakly, so a late click does nothing once it is gone.
QPoint clickPoint;

// A popup shown for at most this long is left up by hideFirstTimeWindow (the user just saw it).
constexpr qint64 kPromptMinimumMs = 1000;

} // namespace

// ---- the selection ----

bool VMRMediaController::validateSelectionAction(SelectionAction action, const QList<std::shared_ptr<VMRMedia>>& selection)
{
    // Download and find must be possible for the whole selection, while copying links needs just
    // one published item, since the others are skipped. The isEmpty checks matter because all_of
    // is true for an empty range; any_of is already false there.
    switch (action) {
    case DownloadAction:
        return !selection.isEmpty() && std::all_of(selection.begin(), selection.end(), [](const auto& m) { return m->downloadActionAvailable(); });
    case FindAction:
        return !selection.isEmpty() && std::all_of(selection.begin(), selection.end(), [](const auto& m) { return m->findActionAvailable(); });
    case CopyLinkAction:
        return std::any_of(selection.begin(), selection.end(), [](const auto& m) { return m->published() && !m->publishedURL().isEmpty(); });
    }
    return false;
}

// Items without a published URL are skipped and the rest are joined with a comma and a space. The
// return value is the copied text, empty if there was no link.
QString VMRMediaController::copyLinkToClipboard(const QList<std::shared_ptr<VMRMedia>>& selection)
{
    QStringList links;
    for (const auto& m : selection)
        if (m->published() && !m->publishedURL().isEmpty())
            links.append(m->publishedURL().toString());
    const QString text = links.join(QStringLiteral(", "));
    QClipboard* clipboard = QGuiApplication::clipboard();
    // Clearing comes first and happens even without links, so earlier clipboard content is not
    // mistaken for a copied link.
    clipboard->clear();
    if (!text.isEmpty())
        clipboard->setText(text);
    return text;
}

// Asks for one file per item, in selection order. Cancelling a panel skips that item and goes on
// to the next.
void VMRMediaController::findSelectedMedia(const QList<std::shared_ptr<VMRMedia>>& selection)
{
    if (!prompts_)
        return;
    for (const auto& m : selection) {
        const QString chosen = prompts_->chooseFile(stringWithFormat(tr("Find source media for %@?"), m->title()), tr("Movie name"), tr("Choose"));
        if (chosen.isEmpty())
            continue;
        // The alias must be set before the metadata is resolved, so that the details are read from
        // the newly chosen file.
        m->setAliasByPath(chosen);
        m->resolveMovieMetadata();
        delayedDefaultsSync();
    }
    filterMoviesByScopeAndSearch();
}

// The panel returns just a folder; the file name is the one the item suggested, joined to it with
// a slash. An empty folder means cancelled and skips that item.
void VMRMediaController::downloadSelectedMedia(const QList<std::shared_ptr<VMRMedia>>& selection)
{
    if (!prompts_)
        return;
    for (const auto& m : selection) {
        const QString name = m->suggestedFilenameForDownloading();
        const QString folder = prompts_->chooseSaveFolder(stringWithFormat(tr("Where would you like to save %@?"), m->title()), tr("Movie name"), name);
        if (!folder.isEmpty())
            m->downloadTo(stringWithFormat("%@/%@", folder, name));
    }
}

// Items with a missing file are left out, so the result can be shorter than the selection and its
// positions need not match.
QList<QUrl> VMRMediaController::selectedMediaURLS(const QList<std::shared_ptr<VMRMedia>>& selection)
{
    QList<QUrl> urls;
    for (const auto& m : selection)
        if (!m->missingLocalFile())
            urls.append(QUrl::fromLocalFile(m->path()));
    return urls;
}

void VMRMediaController::addMedia()
{
    if (!prompts_)
        return;
    const QStringList chosen = prompts_->chooseMovies();
    if (!chosen.isEmpty())
        addNewMediaObjects(chosen);
}

// Trailing slashes are removed before the path is added, so the result has a single slash at the
// joint. With no site stored the URL is empty, which learnMore and the Learn More button take as
// unavailable.
QUrl VMRMediaController::learnMoreURL()
{
    QString site = UserDefaults::standard().objectForKey(kVMRMakerWebSite).toString();
    while (site.endsWith(QLatin1Char('/')))
        site.chop(1);
    return site.isEmpty() ? QUrl() : QUrl(site + QStringLiteral("/media/hosting.html"));
}

// Joins the media server and the slug of the publishing name. The slug is checked as well as the
// name, because a name that is not blank may still leave nothing usable after slugify. An empty
// URL means there is no page to open.
QUrl VMRMediaController::webIndexURL(const QString& publishingName)
{
    QString server = VMRUploader::mediaServerURL();
    while (server.endsWith(QLatin1Char('/')))
        server.chop(1);
    const QString slug = NSStringAdditions::slugify(publishingName);
    if (server.isEmpty() || publishingName.trimmed().isEmpty() || slug.isEmpty())
        return {};
    // The page is opened as the server is configured: an https address stays https.
    return QUrl(stringWithFormat("%@/%@", server, slug));
}

// Uses the authentication server, unlike webIndexURL, which uses the media server. The URL is
// empty when no server is configured.
QUrl VMRMediaController::hostingCreditURL()
{
    QString server = VMRUploader::authServerURL();
    while (server.endsWith(QLatin1Char('/')))
        server.chop(1);
    return server.isEmpty() ? QUrl() : QUrl(stringWithFormat("%@/store/shop.php?shpage=Hosting", server));
}

// Incomplete account data leads to a credentials request first; without an authenticator, or if
// the request is turned down, no page opens. The publishing name is read after that step, so a
// name just entered is used.
void VMRMediaController::viewWebIndex()
{
    CustomerMetadata account;
    if (!account.hasAllRequiredFieldsForUploadService()) {
        auto authenticator = VMRUploaderFactory::defaultFactory().authenticator();
        if (!authenticator || !authenticator->requestCredentialsFromUser())
            return;
    }
    // The page needs the publishing name only: the password (and the Secret Service, which may
    // block the interface) is not asked for.
    const QUrl page = webIndexURL(CustomerMetadata::storedPublishingName());
    if (!page.isEmpty())
        QDesktopServices::openUrl(page);
}

void VMRMediaController::getHostingCredit()
{
    if (const QUrl page = hostingCreditURL(); !page.isEmpty())
        QDesktopServices::openUrl(page);
}

void VMRMediaController::learnMore()
{
    if (const QUrl page = learnMoreURL(); !page.isEmpty())
        QDesktopServices::openUrl(page);
}

// The controller does not change a selection itself; whoever is connected to the signal does.
void VMRMediaController::selectMediaObject(const std::shared_ptr<VMRMedia>& media)
{
    emit mediaSelectionRequested(media);
}

// ---- popups ----

void VMRMediaController::setApplicationWindow(QWidget* window)
{
    // Both popups need this window as parent and for their coordinates. Until it is set, requests
    // to show them return without effect.
    applicationWindow_ = window;
}

QWidget* VMRMediaController::applicationWindow() const
{
    return applicationWindow_;
}

// Expects global coordinates, which the popups map into the window. The point (0, 0) stands for no
// recorded click, so a click exactly there is treated as none.
void VMRMediaController::rememberWhereMouseClickedForTandrel(const QPoint& globalPoint)
{
    clickPoint = globalPoint;
}

QPoint VMRMediaController::pointAtWhichMouseClickedForTandrel()
{
    return clickPoint;
}

// Created on first use. hideFirstTimeWindow and closeFirstTimeWindow test the pointer directly
// instead, so stopping does not create a rotation.
TipRotation& VMRMediaController::tipRotation()
{
    if (!tipRotation_)
        tipRotation_ = std::make_unique<TipRotation>();
    return *tipRotation_;
}

HideyWindowThing* VMRMediaController::firstPromptWindow() const
{
    return firstPromptWindow_;
}

HideyWindowThing* VMRMediaController::quickEditWindow() const
{
    return quickEditWindow_;
}

QLineEdit* VMRMediaController::quickEditTitleField() const
{
    return quickEditTitleField_;
}

QLineEdit* VMRMediaController::quickEditDescriptionField() const
{
    return quickEditDescriptionField_;
}

QProgressBar* VMRMediaController::quickEditProgressIndicator() const
{
    return quickEditProgressIndicator_;
}

// Shows the prompt at most once per media path, and just while the application window is active.
// An inactive window returns before the path is recorded, so that movie can still prompt later. If
// the popup is already up, it is raised and its time restarted instead of building a second one.
void VMRMediaController::doFirstTimePromptAboutUploading(const std::shared_ptr<VMRMedia>& media, QWidget* view)
{
    QWidget* window = applicationWindow_;
    if (!media || !window || mediaThatsBeenShown_.contains(media->path()) || !window->isActiveWindow())
        return;
    // Recorded before the user's preference is checked, so a movie passed over while the prompt is
    // off will not show it later if the preference is turned back on.
    mediaThatsBeenShown_.append(media->path());
    if (UserDefaults::standard().boolForKey(kDontShowFirstTimePublishingKey))
        return;
    if (!firstPromptWindow_) {
        // The anchor is the last click if there is one, else the centre of the given view, else
        // the cursor. All three go through global coordinates into those of the window.
        QPoint anchor;
        if (!clickPoint.isNull())
            anchor = window->mapFromGlobal(clickPoint);
        else if (view)
            anchor = window->mapFromGlobal(view->mapToGlobal(view->rect().center()));
        else
            anchor = window->mapFromGlobal(QCursor::pos());

        auto* content = new QWidget;
        auto* layout = new QVBoxLayout(content);
        auto* heading = new QLabel(tr("Your movie is being published"), content);
        QFont bold = heading->font();
        bold.setBold(true);
        heading->setFont(bold);
        layout->addWidget(heading);
        auto* tip = new QLabel(content);
        tip->setObjectName(QStringLiteral("tip"));
        tip->setWordWrap(true);
        tip->setMinimumWidth(320);
        layout->addWidget(tip);
        auto* dontShow = new QCheckBox(tr("Don't show this message again"), content);
        dontShow->setChecked(UserDefaults::standard().boolForKey(kDontShowFirstTimePublishingKey));
        // The choice is stored at the moment of the click, however the popup is closed later;
        // closeFirstTimeWindow then synchronizes the defaults.
        QObject::connect(dontShow, &QCheckBox::toggled, content,
                         [](bool on) { UserDefaults::standard().setBool(kDontShowFirstTimePublishingKey, on); });
        layout->addWidget(dontShow);
        auto* buttons = new QHBoxLayout;
        auto* learn = new QPushButton(tr("Learn More"), content);
        learn->setEnabled(!learnMoreURL().isEmpty());
        QObject::connect(learn, &QPushButton::clicked, content, [weak = weak_from_this()] {
            if (auto self = weak.lock())
                self->learnMore();
        });
        auto* close = new QPushButton(tr("Close"), content);
        close->setObjectName(QStringLiteral("close"));
        std::weak_ptr<VMRMediaController> weak = weak_from_this();
        QObject::connect(close, &QPushButton::clicked, content, [weak] {
            if (auto self = weak.lock())
                self->closeFirstTimeWindow();
        });
        buttons->addWidget(learn);
        buttons->addStretch();
        buttons->addWidget(close);
        layout->addLayout(buttons);

        TipRotation& tips = tipRotation();
        // Room for the longest tip as it is shown (with its number): the popup is sized once, and
        // a later, longer tip must not be cut off.
        int tallest = 0;
        // Each tip is measured wrapped at the label's minimum width of 320. The height of 10000 is
        // just ample room, so that the text wraps freely and the tallest result counts.
        for (int i = 0; i < tips.tips().size(); ++i)
            tallest = std::max(tallest, tip->fontMetrics()
                                            .boundingRect(QRect(0, 0, tip->minimumWidth(), 10000), Qt::TextWordWrap, tips.tipText(i))
                                            .height());
        tip->setMinimumHeight(tallest);
        // Ignores its argument and reads the current text and colour from the rotation, so the
        // same function serves both observers and the first fill below.
        auto show = [tip, &tips](const Observable::Change&) {
            tip->setText(tips.currentTip());
            QPalette p = tip->palette();
            p.setColor(QPalette::WindowText, tips.tipColor());
            tip->setPalette(p);
        };
        // Both observers change widgets, so they must run on the main thread.
        const auto a = tips.addObserver(QStringLiteral("currentTip"), show, Observable::ObserveOnMainThread);
        const auto b = tips.addObserver(QStringLiteral("tipOpacity"), show, Observable::ObserveOnMainThread);
        // The observers refer to the label, so they have to go when the content is destroyed. With
        // the rotation as context object, Qt drops this connection if the rotation is destroyed
        // first, and the handler never touches a dead one.
        QObject::connect(content, &QObject::destroyed, &tips, [&tips, a, b] {
            tips.removeObserver(a);
            tips.removeObserver(b);
        });
        firstPromptWindow_ = new HideyWindowThing(content, anchor, window);
        firstPromptWindow_->setActivates(false);
        QObject::connect(firstPromptWindow_, &HideyWindowThing::cancelled, firstPromptWindow_, [weak] {
            if (auto self = weak.lock())
                self->closeFirstTimeWindow();
        });
        tips.start();
        // Fills the label once by hand, so the popup does not depend on a first change of tip to
        // have text.
        show({});
    }
    // Taken on every showing, also of a popup that is already up, so the minimum time in
    // hideFirstTimeWindow starts over.
    firstPromptWindowShowAt_ = now();
    firstPromptWindow_->show();
    firstPromptWindow_->raise();
}

// Stops the tips in any case, but closes the popup just when it has been up for longer than the
// minimum: after 1000 ms it stays, after 1001 ms it goes. Resetting the click point makes the next
// popup look for another anchor.
void VMRMediaController::hideFirstTimeWindow()
{
    if (tipRotation_)
        tipRotation_->stop();
    if (firstPromptWindow_ && firstPromptWindowShowAt_.isValid() &&
        firstPromptWindowShowAt_.msecsTo(now()) > kPromptMinimumMs)
        closeFirstTimeWindow();
    clickPoint = QPoint();
}

void VMRMediaController::setClock(std::function<QDateTime()> now)
{
    now_ = std::move(now);
}

// Works with no popup open too. The pointer is cleared right after the hide is requested, so a new
// prompt builds a fresh popup instead of reusing one that is going away.
void VMRMediaController::closeFirstTimeWindow()
{
    if (tipRotation_)
        tipRotation_->stop();
    if (firstPromptWindow_)
        firstPromptWindow_->runAwayAndHide();
    firstPromptWindow_ = nullptr;
    firstPromptWindowShowAt_ = QDateTime();
    UserDefaults::standard().synchronize();
}

// Opens the editor for an item, or switches an open editor to it. A reused popup keeps its place,
// because the anchor is worked out just when it is created.
void VMRMediaController::showQuickEditWindow(const std::shared_ptr<VMRMedia>& media)
{
    QWidget* window = applicationWindow_;
    if (!media) {
        VMR_LOG_ERROR(Uploader, "Incorrect object class type passed to showQuickEditWindow:%@", QStringLiteral("(null)"));
        return;
    }
    if (!window)
        return;
    std::weak_ptr<VMRMediaController> weak = weak_from_this();
    if (!quickEditWindow_) {
        const QPoint anchor = window->mapFromGlobal(clickPoint.isNull() ? QCursor::pos() : clickPoint);
        auto* content = new QWidget;
        auto* layout = new QVBoxLayout(content);
        layout->addWidget(new QLabel(tr("Title"), content));
        quickEditTitleField_ = new QLineEdit(content);
        quickEditTitleField_->setMaxLength(VMRMedia::kObjectNameLength);
        quickEditTitleField_->setMinimumWidth(300);
        layout->addWidget(quickEditTitleField_);
        layout->addWidget(new QLabel(tr("Description"), content));
        quickEditDescriptionField_ = new QLineEdit(content);
        layout->addWidget(quickEditDescriptionField_);
        quickEditProgressIndicator_ = new QProgressBar(content);
        quickEditProgressIndicator_->setRange(0, 0); // busy while the item works
        quickEditProgressIndicator_->setMaximumHeight(6);
        quickEditProgressIndicator_->setTextVisible(false);
        layout->addWidget(quickEditProgressIndicator_);
        // Enter in either field goes to the same handler, and the field is passed along because
        // the handler acts differently for each.
        for (QLineEdit* field : {quickEditTitleField_.data(), quickEditDescriptionField_.data()})
            QObject::connect(field, &QLineEdit::returnPressed, field, [weak, field] {
                if (auto self = weak.lock())
                    self->quickEditDoneEditingField(field);
            });
        quickEditWindow_ = new HideyWindowThing(content, anchor, window);
        QObject::connect(quickEditWindow_, &HideyWindowThing::cancelled, quickEditWindow_, [weak] {
            if (auto self = weak.lock())
                self->closeQuickEdit();
        });
    }
    // Follow the new item: earlier edits went to the earlier item already.
    if (quickEditMedia_ && quickEditObserver_)
        quickEditMedia_->removeObserver(quickEditObserver_);
    quickEditMedia_ = media;
    quickEditTitleField_->setText(media->title());
    quickEditDescriptionField_->setText(media->movieDescription());
    // The observer may be called after the popup is gone, so the bar is held by a QPointer, which
    // turns null when the widget is deleted.
    QPointer<QProgressBar> indicator = quickEditProgressIndicator_;
    // ObserveInitial sets the bar for the item's present state at once, without waiting for a
    // change. The callback holds a shared reference to the item, so the observer has to be removed
    // when the editor moves on or closes.
    quickEditObserver_ = media->addObserver(QStringLiteral("state"), [indicator, media](const Observable::Change&) {
        if (indicator)
            indicator->setHidden(media->isIdle());
    },
                                            Observable::ObserveOnMainThread | Observable::ObserveInitial);
    quickEditWindow_->show();
    quickEditWindow_->raise();
    quickEditWindow_->activateWindow();
    quickEditTitleField_->setFocus();
}

// Enter in the title stores it and moves on to the description with its text selected. Enter in
// the description stores both fields, schedules saving and closes the popup. The title is trimmed
// first, so one made of spaces counts as empty.
void VMRMediaController::quickEditDoneEditingField(QObject* sender)
{
    if (!quickEditWindow_ || !quickEditMedia_)
        return;
    // The fields' texts become the item's when editing ends; an empty title is refused.
    const QString title = quickEditTitleField_->text().trimmed();
    if (sender == quickEditTitleField_) {
        if (VMRMedia::validateTitle(title, nullptr))
            quickEditMedia_->setTitle(title);
        quickEditDescriptionField_->setFocus();
        quickEditDescriptionField_->selectAll();
        return;
    }
    // The title is stored here again because the user may have changed it and moved to the
    // description without pressing Enter. If it is refused the item keeps its old title, while the
    // description is still stored.
    if (VMRMedia::validateTitle(title, nullptr))
        quickEditMedia_->setTitle(title);
    quickEditMedia_->setMovieDescription(quickEditDescriptionField_->text());
    delayedDefaultsSync();
    closeQuickEdit();
}

// Does not read the fields, so cancelling drops text that was not confirmed with Enter. The
// observer is removed while the item is still held, and setting the id to 0 marks that none is
// registered. Calling it with nothing open has no effect.
void VMRMediaController::closeQuickEdit()
{
    if (quickEditMedia_ && quickEditObserver_)
        quickEditMedia_->removeObserver(quickEditObserver_);
    quickEditObserver_ = 0;
    quickEditMedia_.reset();
    if (quickEditWindow_)
        quickEditWindow_->runAwayAndHide();
    quickEditWindow_ = nullptr;
}
