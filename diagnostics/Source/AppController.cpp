/*
 * Takes the user from an introduction to a sent support ticket. A worker thread fetches the
 * support configuration, a Collector gathers the diagnostics for the given or chosen product, and
 * a Sender transmits the edited form with its attachments. Inputs and results live in members that
 * can be read by string key; changing one reports the change and, for form values, recomputes
 * whether Submit is allowed. The operations call back with their own pointer, and their end is
 * handled in a later turn of the event loop. awakeFromNib has to run before
 * applicationDidFinishLaunching, because it builds the window shown there.
 */
#include "AppController.h"

#include "DiagnosticWindow.h"
#include "InstalledProducts.h"
#include "Format.h"
#include "Log.h"
#include "NSApplication+NSApplicationAdditions.h"
#include "NSWindow+VMRAdditions.h"
#include "NSWorkspace+VMR_Additions.h"
#include "StandardPaths.h"
#include "Support.h"
#include "UserDefaults.h"
#include "VMRAlert.h"

#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSplitter>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>

namespace {

// Serves both as the key in the defaults and as the key that setEmail reports to observers, so it
// must stay equal to the "email" that valueForKey answers to.
const QString kEmailKey = QStringLiteral("email");
const QString kKnowsTheDealKey = QStringLiteral("knowsTheDeal");

const char* const kIntroText =
    "This diagnostics tool will create a support ticket containing diagnostic information that will help us try to "
    "solve the problem you are having.\n\nUsing the diagnostic tool saves time because we won't have to ask you "
    "things like 'what computer do you have, what version of the OS are you using and/or what version of Quicktime "
    "have you got'.\n\nPlease Note: you are of course free to review the information before it gets sent into the "
    "support system.";

// The parent owns the sheet, and the layout makes body and buttons its children. The button box is
// not connected to the dialog's accept or reject, so each caller must connect the buttons and hide
// the sheet itself.
QDialog* makeSheet(QWidget* parent, const QString& title, QWidget* body, QDialogButtonBox* buttons)
{
    auto* sheet = new QDialog(parent);
    sheet->setWindowTitle(title);
    sheet->setWindowModality(Qt::WindowModal);
    auto* layout = new QVBoxLayout(sheet);
    layout->addWidget(body);
    layout->addWidget(buttons);
    return sheet;
}

} // namespace

AppController::AppController(UserDefaults& defaults, QObject* parent) : QObject(parent), defaults_(defaults)
{
    const QStringList inputs{QStringLiteral("name"), QStringLiteral("msg"), QStringLiteral("email"),
                             QStringLiteral("product"), QStringLiteral("productVersion"),
                             QStringLiteral("collectorWorked"), QStringLiteral("supportData")};
    for (const QString& key : inputs)
        setDependentKeys(key, {QStringLiteral("submitEnabled")});
    // These two inputs also decide dataEntryEnabled. Each list names submitEnabled again, so it is
    // complete even taken without the loop above.
    setDependentKeys(QStringLiteral("collectorWorked"), {QStringLiteral("dataEntryEnabled"), QStringLiteral("submitEnabled")});
    setDependentKeys(QStringLiteral("supportData"), {QStringLiteral("dataEntryEnabled"), QStringLiteral("submitEnabled")});
    connect(qApp, &QCoreApplication::aboutToQuit, this, [this] { applicationShouldTerminate(); });
}

AppController::~AppController()
{
    // The operations were given this object as their delegate and the fetch thread captures it, so
    // both must be finished before any member goes away.
    cleanUp();
    if (fetchThread_.joinable())
        fetchThread_.join();
    // The main window has no parent and is deleted by hand; the sheets and widgets inside it are
    // its children and go with it.
    delete mainWindow;
}

// Computed keys such as submitReason are evaluated at each call, not cached. An unknown key gives
// an invalid QVariant.
QVariant AppController::valueForKey(const QString& key) const
{
    if (key == QLatin1String("product"))
        return product_;
    if (key == QLatin1String("productVersion"))
        return productVersion_;
    if (key == QLatin1String("bundleID"))
        return bundleID_;
    if (key == QLatin1String("email"))
        return email();
    if (key == QLatin1String("name"))
        return name_;
    if (key == QLatin1String("msg"))
        return msg_;
    if (key == QLatin1String("submitReason"))
        return submitReason();
    if (key == QLatin1String("collectorWorked"))
        return collectorWorked_;
    if (key == QLatin1String("dataEntryEnabled"))
        return dataEntryEnabled();
    if (key == QLatin1String("submitEnabled"))
        return submitEnabled();
    if (key == QLatin1String("supportData"))
        return supportData_;
    if (key == QLatin1String("appChoices"))
        return appChoices_;
    if (key == QLatin1String("attachments")) {
        // Flattened to path and size in KB for readers by key; the extractor held by an entry is
        // not exposed.
        QVariantList list;
        for (const Attachment& a : attachments_)
            list << QVariantMap{{QStringLiteral("path"), a.path}, {QStringLiteral("size"), a.size}};
        return list;
    }
    return {};
}

// The common path of the text setters. An equal value returns at once, which ends the loop when a
// widget's own change signal comes back to its setter. The field is written before the notice, so
// an observer that reads the key sees the new value.
void AppController::setString(QString& field, const QString& value, const QString& key)
{
    if (field == value)
        return;
    const QString old = field;
    field = value;
    didChangeValueForKey(key, old, value);
    updateSubmitState();
}

void AppController::setProduct(const QString& product) { setString(product_, product, QStringLiteral("product")); }

void AppController::setProductVersion(const QString& version)
{
    setString(productVersion_, version, QStringLiteral("productVersion"));
    // While the user types, the field already holds this text. Setting it again would throw the
    // cursor to the end, so only a different text is written.
    if (productVersionField && productVersionField->text() != version)
        productVersionField->setText(version);
}

QString AppController::email() const
{
    // The stored address wins; email_ counts only while the defaults hold none.
    const QString stored = defaults_.stringForKey(kEmailKey);
    return stored.isEmpty() ? email_ : stored;
}

void AppController::setEmail(const QString& email)
{
    // Must come before setString: that call recomputes the submit state, which reads the address
    // through email() and so from the defaults.
    defaults_.setObject(kEmailKey, email.isEmpty() ? QVariant() : QVariant(email));
    setString(email_, email, kEmailKey);
}

void AppController::setName(const QString& name)
{
    setString(name_, name, QStringLiteral("name"));
    if (usernameField && usernameField->text() != name)
        usernameField->setText(name);
}

void AppController::setMsg(const QString& msg) { setString(msg_, msg, QStringLiteral("msg")); }

// Entry opens only after both steps have succeeded: the configuration has arrived and the
// collection is done.
bool AppController::dataEntryEnabled() const { return collectorWorked_ && haveSupportData_; }

bool AppController::submitEnabled() const
{
    if (!dataEntryEnabled())
        return false;
    // The start text put in by awakeFromNib counts as no description, and so does a text of blanks
    // only.
    if (msg_.trimmed().isEmpty() || msg_ == kDiagnosticsStartText)
        return false;
    return !(product_.isEmpty() || productVersion_.isEmpty() || email().isEmpty());
}

QString AppController::submitReason() const
{
    // No reason is given while data entry is still closed, so the user is not told to fill in
    // fields that are disabled. Once entry is open, a missing description is named before any
    // other gap.
    if (!dataEntryEnabled() || submitEnabled())
        return {};
    if (msg_.trimmed().isEmpty() || msg_ == kDiagnosticsStartText)
        return QStringLiteral("please fill in the problem description");
    return QStringLiteral("some fields are not filled in");
}

// Brings the widgets in line with the computed state. It has to be called after each change to
// collectorWorked_, haveSupportData_ or a form value, since nothing here polls them.
void AppController::updateSubmitState()
{
    const bool enabled = submitEnabled();
    const QString reason = submitReason();
    // The last reason is kept only to send a notice when the text really changes, with the old
    // value at hand.
    if (reason != lastSubmitReason_) {
        const QString old = lastSubmitReason_;
        lastSubmitReason_ = reason;
        didChangeValueForKey(QStringLiteral("submitReason"), old, reason);
    }
    lastSubmitEnabled_ = enabled;
    if (submitButton)
        submitButton->setEnabled(enabled);
    if (submitReasonLabel)
        submitReasonLabel->setText(reason);
    const bool entry = dataEntryEnabled();
    // productVersionField is not in this list: awakeFromNib decides whether it can be edited.
    for (QWidget* w : {static_cast<QWidget*>(messageView), static_cast<QWidget*>(emailField),
                       static_cast<QWidget*>(usernameField), static_cast<QWidget*>(attachmentsTableView)}) {
        if (w)
            w->setEnabled(entry);
    }
}

void AppController::buildWindows()
{
    mainWindow = new DiagnosticWindow;
    mainWindow->setAppController(this);
    mainWindow->setWindowTitle(QStringLiteral("Diagnostics"));
    auto* layout = new QVBoxLayout(mainWindow);

    auto* fields = new QWidget;
    auto* form = new QVBoxLayout(fields);
    // Takes the member pointer by reference, so the new line edit is stored in the controller's
    // own field.
    auto addRow = [&](const QString& label, QLineEdit*& edit) {
        auto* row = new QHBoxLayout;
        row->addWidget(new QLabel(label));
        edit = new QLineEdit;
        row->addWidget(edit, 1);
        form->addLayout(row);
    };
    addRow(QStringLiteral("Version:"), productVersionField);
    addRow(QStringLiteral("Your name:"), usernameField);
    addRow(QStringLiteral("E-mail:"), emailField);
    // textEdited comes from the user's typing only, not from setText. A version filled in by the
    // program therefore keeps versionFromInstallation_, while a typed one clears it and is not
    // replaced by the collector's unless it is empty.
    connect(productVersionField, &QLineEdit::textEdited, this, [this](const QString& t) {
        versionFromInstallation_ = false;
        setProductVersion(t);
    });
    connect(usernameField, &QLineEdit::textEdited, this, [this](const QString& t) { setName(t); });
    connect(emailField, &QLineEdit::textEdited, this, [this](const QString& t) { setEmail(t); });

    splitter = new QSplitter(Qt::Vertical);
    messageView = new QPlainTextEdit;
    // Unlike textEdited, textChanged also fires when the program sets the text, so setMsg must
    // cope with a value that is already stored.
    connect(messageView, &QPlainTextEdit::textChanged, this, [this] { setMsg(messageView->toPlainText()); });
    attachmentsTableView = new QTableWidget(0, 2);
    attachmentsTableView->setHorizontalHeaderLabels({QStringLiteral("Attachment"), QStringLiteral("Size (KB)")});
    attachmentsTableView->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
    attachmentsTableView->setSelectionBehavior(QAbstractItemView::SelectRows);
    attachmentsTableView->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // Opens every selected row, not just the cell that was hit.
    connect(attachmentsTableView, &QTableWidget::cellDoubleClicked, this, [this] { openSelectedAttachmentsInFinder(); });
    splitter->addWidget(messageView);
    splitter->addWidget(attachmentsTableView);

    auto* buttons = new QHBoxLayout;
    auto addButton = [&](const QString& title, void (AppController::*action)()) {
        auto* b = new QPushButton(title);
        connect(b, &QPushButton::clicked, this, action);
        buttons->addWidget(b);
        return b;
    };
    addButton(QStringLiteral("Add…"), &AppController::newAttachment);
    addButton(QStringLiteral("Remove"), &AppController::deleteSelected);
    addButton(QStringLiteral("Show"), &AppController::showSelectedAttachmentsInFinder);
    addButton(QStringLiteral("Help"), &AppController::redirectHelp);
    buttons->addStretch(1);
    progressWheel = new QProgressBar;
    // An empty range makes the bar a busy indicator with no percentage.
    progressWheel->setRange(0, 0);
    progressWheel->setMaximumWidth(80);
    progressWheel->hide();
    buttons->addWidget(progressWheel);
    submitReasonLabel = new QLabel;
    buttons->addWidget(submitReasonLabel);
    submitButton = addButton(QStringLiteral("Submit"), &AppController::beginSending);

    sendErrorLabel = new QLabel;
    sendErrorLabel->setWordWrap(true);
    layout->addWidget(fields);
    layout->addWidget(splitter, 1);
    layout->addWidget(sendErrorLabel);
    layout->addLayout(buttons);

    auto* introText = new QLabel(QString::fromUtf8(kIntroText));
    introText->setWordWrap(true);
    auto* introButtons = new QDialogButtonBox;
    introButtons->addButton(QStringLiteral("OK"), QDialogButtonBox::AcceptRole);
    introButtons->addButton(QStringLiteral("Quit"), QDialogButtonBox::RejectRole);
    startupIntroAppWindow = makeSheet(mainWindow, QStringLiteral("The Velmarook diagnostics tool"), introText, introButtons);
    connect(introButtons, &QDialogButtonBox::accepted, this, &AppController::startupIntroAppEndOK);
    connect(introButtons, &QDialogButtonBox::rejected, this, &AppController::startupIntroEndWithQuit);
    // Closing a sheet with Escape is its Quit (or Cancel) button.
    connect(startupIntroAppWindow, &QDialog::rejected, this, &AppController::startupIntroEndWithQuit);

    chooseAppList = new QListWidget;
    auto* chooseButtons = new QDialogButtonBox;
    chooseButtons->addButton(QStringLiteral("OK"), QDialogButtonBox::AcceptRole);
    chooseButtons->addButton(QStringLiteral("Quit"), QDialogButtonBox::RejectRole);
    chooseAppWindow = makeSheet(mainWindow, QStringLiteral("Choose the product"), chooseAppList, chooseButtons);
    // The row has to be stored first, because chooseAppEndOK looks up the product through
    // selectedAppChoice_.
    connect(chooseButtons, &QDialogButtonBox::accepted, this, [this] {
        setSelectedAppChoice(chooseAppList->currentRow());
        chooseAppEndOK();
    });
    connect(chooseButtons, &QDialogButtonBox::rejected, this, &AppController::chooseAppEndWithQuit);
    connect(chooseAppWindow, &QDialog::rejected, this, &AppController::chooseAppEndWithQuit);

    submitPercentage = new QProgressBar;
    // Thousandths, to match the scaling in operationProgress.
    submitPercentage->setRange(0, 1000);
    submitPercentage->setTextVisible(false);
    auto* submitButtons = new QDialogButtonBox(QDialogButtonBox::Cancel);
    submitWindow = makeSheet(mainWindow, QStringLiteral("Sending"), submitPercentage, submitButtons);
    connect(submitButtons, &QDialogButtonBox::rejected, this, &AppController::cancelSubmit);
    connect(submitWindow, &QDialog::rejected, this, &AppController::cancelSubmit);
    mainWindow->resize(640, 520);
}

// Builds the widgets, then fills them from the launch arguments. Product and version are assigned
// directly, without change notices, and one updateSubmitState near the end settles the buttons and
// fields.
void AppController::awakeFromNib()
{
    buildWindows();
    bundleID_.clear();
    attachments_.clear();
    product_ = defaults_.argumentDomain().value(QStringLiteral("productName")).toString();
    calledWithArgs_ = !product_.isEmpty();
    const QString shortVersion = defaults_.argumentDomain().value(QStringLiteral("shortVersion")).toString();
    const QString longVersion = defaults_.argumentDomain().value(QStringLiteral("longVersion")).toString();
    // With a short version 2.1 and a long version 2103 this gives "2.1 (2103)"; without a long
    // version the short one stands alone.
    productVersion_ = longVersion.isEmpty() ? shortVersion : stringWithFormat("%@ (%@)", shortVersion, longVersion);
    // Locked only when the arguments gave a version. This is decided before the lookup below, so a
    // version found there can still be edited.
    productVersionField->setEnabled(productVersion_.isEmpty());
    // Started from the desktop rather than by the product: until a product is chosen and looked
    // up, the version is that of the one product installed beside the tool, open to correction.
    versionFromInstallation_ = false;
    if (productVersion_.isEmpty() && product_.isEmpty())
        if (const QList<InstalledProduct> installed = InstalledProducts::all(); installed.size() == 1) {
            // Taken only when exactly one product is installed, since with two there is no telling
            // which is meant. The flag lets collectionFinished replace it with the version of the
            // product really examined.
            productVersion_ = installed.first().version;
            versionFromInstallation_ = true;
        }
    productVersionField->setText(productVersion_);
    emailField->setText(email());

    const QString image = defaults_.argumentDomain().value(QStringLiteral("imagePath")).toString();
    if (!image.isEmpty() && QFileInfo(image).isFile())
        addAttachmentsForPathsIn({image});

    // Set before the widget: setPlainText fires textChanged, and setMsg then finds an equal value
    // and does nothing.
    msg_ = kDiagnosticsStartText;
    messageView->setPlainText(kDiagnosticsStartText);
    updateSubmitState();

    // Deferred to the event loop, so the caller's start-up code returns first. A true flag in the
    // defaults skips the introduction and fetches at once.
    QTimer::singleShot(0, this, [this] {
        if (defaults_.boolForKey(kKnowsTheDealKey))
            fetchSupportData();
        else
            startupIntroAppWindow->open();
    });
}

void AppController::applicationDidFinishLaunching()
{
    // Placed here, not by the window manager once it shows: a sheet opened before that would
    // be centred over where the window was not yet, the screen's corner.
    if (!mainWindow->isVisible())
        NSWindowVMRAdditions::centerOverWindow(mainWindow, nullptr);
    mainWindow->show();
    // A sheet that is open stays in front of the window it blocks.
    QWidget* front = QApplication::activeModalWidget();
    // With no sheet open, the main window itself comes to the front.
    if (!front)
        front = mainWindow;
    front->raise();
    front->activateWindow();
}

void AppController::terminate() { NSApplicationAdditions::terminate(this); }

void AppController::showAlert()
{
    auto alert = VMRAlert::alertWithMessageText(QStringLiteral("The Velmarook diagnostics tool"), QStringLiteral("OK"),
                                                QStringLiteral("Abort"), QString(), QString::fromUtf8(kIntroText));
    // Any answer other than the default button ends the program.
    if (alert->runModal() != VMRAlert::kAlertDefaultReturn)
        terminate();
}

void AppController::resetDialogWarnings()
{
    // awakeFromNib reads this flag, so the introduction appears again at the next start.
    defaults_.setBool(kKnowsTheDealKey, false);
    auto alert = VMRAlert::alertWithMessageText(QStringLiteral("Dialog Warnings Have Been Reset"), QStringLiteral("Ok"),
                                                QString(), QString(),
                                                QStringLiteral("All dialog warning have now been reset"));
    alert->setAlertStyle(VMRAlert::Style::Informational);
    alert->runModal();
}

void AppController::startupIntroAppEndOK()
{
    // Hidden rather than accepted or rejected: the dialog's rejected signal leads to quitting and
    // must not fire on OK.
    startupIntroAppWindow->hide();
    fetchSupportData();
}

void AppController::startupIntroEndWithQuit()
{
    startupIntroAppWindow->hide();
    terminate();
}

void AppController::chooseAppEndOK()
{
    chooseAppWindow->hide();
    // An index outside the list gives an empty map and so an empty product;
    // checkThatDataCollectionCanStart then opens the chooser again.
    const QVariantMap choice = appChoices_.value(selectedAppChoice_).toMap();
    setProduct(choice.value(QStringLiteral("filenamePrefix")).toString());
    const QString id = choice.value(QStringLiteral("bundleID")).toString();
    // Follows the same order as setString, storing before reporting, but leaves the submit state
    // alone because bundleID_ plays no part in it.
    if (bundleID_ != id) {
        const QString old = bundleID_;
        bundleID_ = id;
        didChangeValueForKey(QStringLiteral("bundleID"), old, id);
    }
    checkThatDataCollectionCanStart();
}

void AppController::chooseAppEndWithQuit()
{
    chooseAppWindow->hide();
    terminate();
}

void AppController::fetchSupportData()
{
    progressWheel->show();
    // The previous thread must be joined before its object is assigned a new one; this matters on
    // Retry and on any later fetch.
    if (fetchThread_.joinable())
        fetchThread_.join();
    fetchThread_ = NamedThread(QStringLiteral("SupportFetch"), [this] {
        // Only the fetch runs on the worker. The result is copied into the queued call, and
        // members are touched on the main thread alone.
        auto data = Support::supportData();
        // Queued: the handler may start the next fetch, which joins this thread.
        performOnMainThread([this, data] { supportDataArrived(data); }, false);
    });
}

void AppController::supportDataArrived(const std::optional<QVariantMap>& data)
{
    // The worker has already queued its result and has nothing left to do, so this wait is short.
    if (fetchThread_.joinable())
        fetchThread_.join();
    // An empty optional means that the fetch failed. Retry starts a new thread, which is possible
    // because the old one was joined above.
    if (!data) {
        progressWheel->hide();
        auto alert = VMRAlert::alertWithMessageText(
            QStringLiteral("Connectivity Problem"), QStringLiteral("Retry"), QStringLiteral("Quit"), QString(),
            QStringLiteral("There was a problem contacting the Velmarook support server - so we cannot continue - "
                           "please check your internet connectivity (via Safari for example), and hit Retry to try "
                           "again."));
        alert->setAlertStyle(VMRAlert::Style::Critical);
        if (alert->runModal() == VMRAlert::kAlertDefaultReturn)
            fetchSupportData();
        else
            terminate();
        return;
    }
    const QVariantMap old = supportData_;
    // All three members are set before the first notice, so an observer that asks for
    // dataEntryEnabled or appChoices gets the new state.
    supportData_ = *data;
    haveSupportData_ = true;
    appChoices_ = supportData_.value(QStringLiteral("applications")).toList();
    didChangeValueForKey(QStringLiteral("appChoices"), {}, appChoices_);
    didChangeValueForKey(QStringLiteral("supportData"), old, supportData_);
    // A later fetch only refreshes the configuration; the collection runs once.
    if (collector_ || collectorWorked_)
        return;
    // The name field is still disabled at this point, since entry needs a finished collection, so
    // no typed name is overwritten.
    setName(StandardPaths::fullUserName());
    checkThatDataCollectionCanStart();
}

// A product given at launch or just chosen goes straight to the collection. Otherwise the chooser
// opens, and its OK leads back here.
void AppController::checkThatDataCollectionCanStart()
{
    if (!product_.isEmpty()) {
        beginCollection();
        return;
    }
    chooseAppList->clear();
    // Rows are added in the order of appChoices_, because the chosen row is later used as an index
    // into that list.
    for (const QVariant& choice : std::as_const(appChoices_))
        chooseAppList->addItem(choice.toMap().value(QStringLiteral("filenamePrefix")).toString());
    if (!appChoices_.isEmpty())
        chooseAppList->setCurrentRow(0);
    progressWheel->hide();
    chooseAppWindow->open();
}

void AppController::beginCollection()
{
    // One collection at a time: a request made during a running one is dropped.
    if (collector_ && !collector_->finishedOrCancelled())
        return;
    progressWheel->show();
    // Destroys the finished collector before the next is built; plain assignment would construct
    // the new one while the old still existed.
    collector_.reset();
    collector_ = std::make_unique<Collector>(this, product_, bundleID_);
    // Started only once collector_ holds it, because the callbacks recognise an operation by
    // comparing it with that pointer.
    collector_->start();
}

void AppController::operationStarted(OperationWithFlag* operation)
{
    if (operation == sender_.get())
        submitPercentage->setValue(0);
}

void AppController::operationProgress(OperationWithFlag* operation)
{
    // Progress runs from 0 to 1 and the fraction is cut off: 0.4567 shows as 456 of 1000.
    if (operation == sender_.get())
        submitPercentage->setValue(int(operation->progress() * 1000));
}

// An operation that is neither the current collector nor the current sender is ignored.
void AppController::operationFinished(OperationWithFlag* operation)
{
    // The operation's thread waits for this call: the work that may release it runs later.
    if (operation == collector_.get())
        QTimer::singleShot(0, this, [this] { collectionFinished(); });
    else if (operation == sender_.get())
        QTimer::singleShot(0, this, [this] { sendingFinished(); });
}

void AppController::collectionFinished()
{
    progressWheel->hide();
    // The call was deferred, so cleanUp may have released the collector meanwhile. On failure
    // collectorWorked_ stays false and the form stays closed.
    if (!collector_ || !collector_->operationSucceeded()) {
        VMR_LOG_ERROR(Application, "Collecting the diagnostics failed: %@", collector_ ? collector_->errorText() : QString());
        return;
    }
    // The product chosen may not be the one whose version was shown; one not found installed
    // leaves the version shown, open to correction, never an empty field.
    if (const QString found = collector_->productVersion(); !found.isEmpty() && (versionFromInstallation_ || productVersion_.isEmpty()))
        setProductVersion(found);
    versionFromInstallation_ = false;
    addAttachmentsForPathsIn(collector_->crashLogNames());
    collectorWorked_ = true;
    didChangeValueForKey(QStringLiteral("collectorWorked"), false, true);
    // Has to precede the focus below, since a disabled message view cannot take it. Selecting the
    // start text lets the first key typed replace it.
    updateSubmitState();
    if (msg_ == kDiagnosticsStartText) {
        messageView->setFocus();
        messageView->selectAll();
    }
}

void AppController::addAttachmentsForPathsIn(const QStringList& paths)
{
    for (const QString& path : paths) {
        // Only files can travel with the ticket; a folder or a vanished file would fail the send.
        if (!QFileInfo(path).isFile()) {
            VMR_LOG_WARN(Application, "Not attaching %@: not a file", path);
            continue;
        }
        Attachment a;
        // A movie is not attached itself: a text file with its attributes takes its place. If that
        // file could not be made, the movie is left out.
        if (MovieFileMetaExtract::validMoviePath(path)) {
            auto meta = std::make_shared<MovieFileMetaExtract>(path);
            if (meta->fileWithFormattedText().isEmpty())
                continue;
            a.path = meta->fileWithFormattedText();
            // The shared pointer keeps the extractor, and with it the text file, alive as long as
            // the entry exists.
            a.metaObject = meta;
        } else {
            a.path = path;
        }
        // Whole kilobytes, rounded down: 2047 bytes show as 1 and 1000 bytes as 0.
        a.size = quint64(QFileInfo(a.path).size()) / 1024;
        attachments_.append(a);
    }
    refreshAttachmentsTable();
    didChangeValueForKey(QStringLiteral("attachments"), {}, valueForKey(QStringLiteral("attachments")));
}

// Rebuilds the table so that row i shows attachments_[i]; the selection handlers use row numbers
// as indexes into that list. The table owns the items and deletes those it replaces.
void AppController::refreshAttachmentsTable()
{
    if (!attachmentsTableView)
        return;
    attachmentsTableView->setRowCount(int(attachments_.size()));
    for (int i = 0; i < attachments_.size(); ++i) {
        attachmentsTableView->setItem(i, 0, new QTableWidgetItem(attachments_.at(i).path));
        attachmentsTableView->setItem(i, 1, new QTableWidgetItem(QString::number(attachments_.at(i).size)));
    }
}

QList<int> AppController::selectedAttachmentRows() const
{
    QList<int> rows;
    for (const QModelIndex& index : attachmentsTableView->selectionModel()->selectedRows())
        rows << index.row();
    // The selection model promises no order; deleteSelected depends on ascending rows.
    std::sort(rows.begin(), rows.end());
    return rows;
}

void AppController::showSelectedAttachmentsInFinder()
{
    for (int row : selectedAttachmentRows())
        NSWorkspaceVMRAdditions::openURL(QUrl::fromLocalFile(QFileInfo(attachments_.at(row).path).absolutePath()));
}

void AppController::openSelectedAttachmentsInFinder()
{
    // For a movie this opens the text file of its attributes, as that is the path stored.
    for (int row : selectedAttachmentRows())
        NSWorkspaceVMRAdditions::openURL(QUrl::fromLocalFile(attachments_.at(row).path));
}

void AppController::redirectHelp()
{
    // Before the configuration arrives, or if it names no help page, the address is empty and
    // fails the test below.
    const QUrl help(supportData_.value(QStringLiteral("helpURL")).toString());
    // The address comes from the server: only a web page is handed to the desktop.
    if (help.scheme() != QLatin1String("https") || help.host().isEmpty()) {
        VMR_LOG_WARN(Application, "Not opening the help page %@: not an https address", help.toString());
        return;
    }
    NSWorkspaceVMRAdditions::openURL(help);
}

void AppController::deleteSelected()
{
    const QList<int> rows = selectedAttachmentRows();
    // Goes from the last row to the first, so that the remaining numbers stay valid: with rows 1
    // and 3 selected, removing 1 first would move the other to 2.
    for (auto it = rows.crbegin(); it != rows.crend(); ++it)
        attachments_.removeAt(*it);
    refreshAttachmentsTable();
    didChangeValueForKey(QStringLiteral("attachments"), {}, valueForKey(QStringLiteral("attachments")));
}

void AppController::newAttachment()
{
    const QStringList paths = QFileDialog::getOpenFileNames(mainWindow, QStringLiteral("Attach files"));
    if (!paths.isEmpty())
        addAttachmentsForPathsIn(paths);
}

void AppController::beginSending()
{
    // Checks the state again instead of relying on the button, and refuses a second ticket while
    // one is being sent.
    if (!submitEnabled() || (sender_ && !sender_->finishedOrCancelled()))
        return;
    QString profile;
    // Without a collector or a readable file the profile stays empty and the summary is made from
    // the configuration alone.
    if (collector_) {
        QFile file(collector_->filename());
        if (file.open(QIODevice::ReadOnly))
            profile = QString::fromUtf8(file.readAll());
    }
    const QString summary = Support::extractSummaryFrom(profile, supportData_);
    const QString ticket = msg_ + u'\n' + QString(44, u'-') + u'\n' + summary;
    QStringList paths;
    // Only paths are handed over. The entries in attachments_ must outlive the transfer, because
    // they keep the attribute files in existence.
    for (const Attachment& a : std::as_const(attachments_))
        paths << a.path;
    sender_.reset();
    lastSendError_.clear();
    sendErrorLabel->clear();
    sender_ = std::make_unique<Sender>(this, supportData_, product_, productVersion_, email(), name_, ticket);
    sender_->setAttachmentPaths(paths);
    sender_->start();
    // Returns at once, so progress and completion are still delivered while the sheet is up.
    submitWindow->open();
}

void AppController::cancelSubmit()
{
    // Stops the transfer as well: nothing half-sent is left running behind a closed sheet.
    if (sender_)
        sender_->cancel();
}

void AppController::sendingFinished()
{
    submitWindow->hide();
    if (!sender_ || !sender_->operationSucceeded()) {
        // On failure the error appears in the main window and the form keeps its contents, so the
        // user can submit again.
        lastSendError_ = sender_ ? sender_->errorText() : QString();
        if (lastSendError_.isEmpty())
            lastSendError_ = QStringLiteral("The support server did not accept the ticket.");
        sendErrorLabel->setText(lastSendError_);
        return;
    }
    // The closing message is the one reported by the sender's loader; without a loader it is
    // empty.
    const QString message = sender_->loader() ? sender_->loader()->outputMessage() : QString();
    auto alert = VMRAlert::alertWithMessageText(QStringLiteral("Finished!"), QStringLiteral("OK"), QString(), QString(),
                                                message);
    alert->runModal();
    cleanUp();
    terminate();
}

void AppController::cleanUp()
{
    // The operations go before the extractors, as a sender may still be using the attribute files.
    // Calling this again does no harm: the pointers are then already empty.
    collector_.reset();
    sender_.reset();
    // Each attribute file goes with its extractor; the user's own files stay.
    for (Attachment& a : attachments_)
        a.metaObject.reset();
}

void AppController::applicationShouldTerminate()
{
    // Lets the clean-up at quitting run once, however often this is called. The destructor and
    // sendingFinished call cleanUp directly and do not set the flag.
    if (cleanedUp_)
        return;
    cleanedUp_ = true;
    cleanUp();
}
