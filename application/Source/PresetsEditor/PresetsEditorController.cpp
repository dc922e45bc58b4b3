/*
 * Drives the presets editing window: builds it on first use, turns button clicks and row changes
 * into edits of the object context shared with the user presets controller, and asks about unsaved
 * changes. Adding, duplicating and undoing a removal go through saveAndSelect, which saves,
 * refetches both lists and switches the main window's preset. local_ holds the list and the
 * selection; the table is a view of it that reloadTable brings back into step. The save question
 * runs from gatherChanges through savedWithChanges to saveExistingPresets, and true means the
 * caller may go on.
 */
#include "PresetsEditorController.h"

#include "GlimtraAppDelegate.h"
#include "Log.h"
#include "NSManagedObjectContext+Additions.h"
#include "ObjectContext.h"
#include "Preset.h"
#include "PresetsTableModel.h"
#include "UserDefaults.h"
#include "UserPresetsController.h"
#include "VMRAlert.h"
#include "VMRNSViewController.h"
#include "VMRUndoManager.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QPushButton>
#include <QTableView>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

namespace {

QString localized(const char* text) { return QCoreApplication::translate("PresetsEditor", text); }

// hideEvent writes the geometry under this key and buildWindow reads it back, so both must use the
// same one.
const QString kFrameKey = QStringLiteral("NSWindow Frame Settings");

// The editor's window: hands its keys to the controller and remembers its frame.
class PresetsEditorWindow : public QWidget {
public:
    explicit PresetsEditorWindow(PresetsEditorController* controller) : controller_(controller)
    {
        setWindowTitle(localized("Presets"));
        setObjectName(QStringLiteral("PresetsEditor"));
    }

protected:
    void keyPressEvent(QKeyEvent* event) override
    {
        if (!controller_->keyDown(event->key()))
            QWidget::keyPressEvent(event);
    }
    void hideEvent(QHideEvent* event) override
    {
        UserDefaults::standard().setObject(kFrameKey, saveGeometry());
        QWidget::hideEvent(event);
    }

private:
    // Not owned. The controller deletes this window in its own destructor, so the pointer stays
    // valid for the window's lifetime.
    PresetsEditorController* controller_;
};

// A preset kept by the undo history is a momento; it crosses as a map.
VMRUndoManager* applicationUndoManager()
{
    // The delegate's undo manager comes first, so a removal joins the application's undo history;
    // the presets' shared one is the fallback.
    if (VMRUndoManager* m = GlimtraAppDelegate::undoManagerFromDelegate())
        return m;
    return Preset::sharedUndoManager();
}

} // namespace

PresetsEditorController::PresetsEditorController(UserPresetsController* userController, QObject* parent)
    : QObject(parent), userController_(userController)
{
    // The undo manager calls back by selector name, so this string has to match the one
    // removePreset registers.
    registerSelector(QStringLiteral("reconstructPresetWithMomento:"),
                     [this](const QVariant& momento) { reconstructPresetWithMomento(momento.toMap()); });
    // Sharing the main window's context makes edits here visible there before any save. Without a
    // user controller the context is null, and adding, removing and reconstructing return without
    // doing anything.
    local_.setManagedObjectContext(userController_ ? userController_->presetsController().managedObjectContext() : nullptr);
    recordingToken_ = NotificationCenter::defaultCenter().addObserver(
        kRecordingStateChanged, nullptr, [this](const Notification& n) { recordingModeChanged(n); }, true);
    // The hook passes quitting = true, so savedAll does not build the window just to ask its
    // question.
    if (userController_)
        userController_->setPresetsEditorSavedAll([this] { return savedAll(true); });
}

PresetsEditorController::~PresetsEditorController()
{
    NotificationCenter::defaultCenter().removeObserver(recordingToken_);
    // The hook captures this, so it has to be cleared before the controller goes away.
    if (userController_)
        userController_->setPresetsEditorSavedAll({});
    // The window has no parent, so it is deleted here. Its table, model and buttons are its
    // children and go with it, while local_, which the model holds by reference, is still alive.
    delete window_.data();
}

void PresetsEditorController::recordingModeChanged(const Notification& notification)
{
    recording_ = notification.object.toBool();
    // The state is remembered even without a window; awakeFromNib applies it later. Add, Duplicate
    // and Remove share the object name "presetButton" and are switched together, while Cancel and
    // OK have other names and stay usable during a recording.
    if (window_)
        for (QPushButton* b : window_->findChildren<QPushButton*>(QStringLiteral("presetButton")))
            b->setEnabled(!recording_);
}

ObjectContext* PresetsEditorController::context() const { return local_.managedObjectContext(); }

// ---------------------------------------------------------------------------------------------
// Window

QWidget* PresetsEditorController::window()
{
    if (!window_)
        buildWindow();
    return window_;
}

void PresetsEditorController::buildWindow()
{
    auto* w = new PresetsEditorWindow(this);
    // Set before the rest is built, because awakeFromNib, called at the end, reaches the buttons
    // through window_.
    window_ = w;
    tableView_ = new QTableView(w);
    tableView_->setObjectName(QStringLiteral("presetsTable"));
    model_ = new PresetsTableModel(local_, w);
    tableView_->setModel(model_);
    tableView_->setSelectionBehavior(QAbstractItemView::SelectRows);
    tableView_->setSelectionMode(QAbstractItemView::SingleSelection);
    tableView_->setEditTriggers(QAbstractItemView::DoubleClicked | QAbstractItemView::EditKeyPressed);
    // Names on one line, the name column as wide as the longest; the kind column takes the rest.
    tableView_->setWordWrap(false);
    tableView_->horizontalHeader()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
    tableView_->horizontalHeader()->setStretchLastSection(true);
    // A renamed preset is renamed in the main window's menu at once.
    connect(model_, &QAbstractItemModel::dataChanged, this, [this] {
        if (userController_)
            userController_->reloadPresetsMenu();
    });
    tableView_->verticalHeader()->hide();
    // setModel gives the view a new selection model, so this connection has to come after it.
    connect(tableView_->selectionModel(), &QItemSelectionModel::currentRowChanged, this,
            [this](const QModelIndex& current) { userSelectedRow(current.row()); });

    auto* buttons = new QHBoxLayout;
    // The object name is more than a label: recordingModeChanged finds the buttons to disable by
    // it.
    auto button = [&](const QString& title, const char* name, auto slot) {
        auto* b = new QPushButton(title, w);
        b->setObjectName(QString::fromLatin1(name));
        connect(b, &QPushButton::clicked, this, slot);
        buttons->addWidget(b);
        return b;
    };
    button(localized("Add"), "presetButton", &PresetsEditorController::addNewPreset);
    button(localized("Duplicate"), "presetButton", &PresetsEditorController::duplicatePreset);
    button(localized("Remove"), "presetButton", &PresetsEditorController::removePreset);
    buttons->addStretch();
    button(localized("Cancel"), "cancelButton", &PresetsEditorController::cancelSheet);
    button(localized("OK"), "okButton", &PresetsEditorController::okSheet)->setDefault(true);
    auto* layout = new QVBoxLayout(w);
    layout->addWidget(tableView_);
    layout->addLayout(buttons);
    w->resize(480, 360);
    // Comes after resize, so that 480 x 360 remains the size when no usable frame has been stored.
    w->restoreGeometry(UserDefaults::standard().dataForKey(kFrameKey));
    // Last, since it fills the table and sets the buttons, which must exist by then.
    awakeFromNib();
}

void PresetsEditorController::awakeFromNib()
{
    local_.fetch();
    // A selection already made in local_ wins; otherwise the editor opens on the main window's
    // current preset.
    if (userController_ && !local_.selectedObject())
        local_.setSelectedObject(userController_->currentPreset());
    reloadTable();
    // A recording may have started before the buttons existed, so the remembered state is replayed
    // through the normal handler.
    recordingModeChanged(Notification{kRecordingStateChanged, recording_, {}, nullptr});
}

void PresetsEditorController::reloadTable()
{
    if (!model_)
        return;
    // selectRow below emits currentRowChanged. With the flag up, userSelectedRow ignores it;
    // otherwise a refresh would count as a user's pick and could raise the save question.
    selectingProgrammatically_ = true;
    model_->reload();
    // The reset drops the view's selection, so the row is looked up again from the selected
    // preset; its position may have changed since the last fetch.
    const int row = model_->rowOf(local_.selectedObject());
    if (row >= 0)
        tableView_->selectRow(row);
    else
        tableView_->clearSelection();
    selectingProgrammatically_ = false;
}

void PresetsEditorController::openPresetsEditor()
{
    QWidget* w = window();
    w->show();
    w->raise();
    w->activateWindow();
}

void PresetsEditorController::okSheet()
{
    if (userController_ && local_.selectedObject())
        userController_->switchToPreset(local_.selectedObject());
    cancelSheet();
}

// Hiding is all that happens: edits already made stay in the context and are neither saved nor
// rolled back. The window is kept for the next opening.
void PresetsEditorController::cancelSheet()
{
    if (window_)
        window_->hide();
}

bool PresetsEditorController::keyDown(int key)
{
    if (key != Qt::Key_Escape)
        return false;
    cancelSheet();
    return true;
}

// ---------------------------------------------------------------------------------------------
// Presets

void PresetsEditorController::saveAndSelect(Preset* preset)
{
    // The save comes before the fetches and the menu reload, so that both lists and the menu are
    // refreshed with the preset already handed to the store.
    if (userController_) {
        VMRError error;
        userController_->saveObjectsInContext(context(), &error);
        userController_->presetsController().fetch();
        userController_->reloadPresetsMenu();
    }
    local_.fetch();
    // This selects the row with the programmatic flag up, so userSelectedRow does not run and the
    // main window has to be switched explicitly afterwards.
    selectPreset(preset);
    // The new row is the main window's preset too, as a row the user picks.
    tableViewSelectionDidChange();
}

void PresetsEditorController::addNewPreset()
{
    if (!context())
        return;
    saveAndSelect(Preset::createDefault(context()));
}

void PresetsEditorController::duplicatePreset()
{
    Preset* selected = local_.selectedObject();
    if (!selected)
        return;
    Preset* copy = selected->duplicateWithNewName();
    saveAndSelect(copy);
    // Without a loaded window the copy is still made and selected; just the in-place rename is
    // skipped.
    if (tableView_) {
        // The row is looked up after the fetch because the copy's place in the list depends on how
        // it is arranged. Making it current fires userSelectedRow, which returns at once as the
        // copy is already selected.
        const QModelIndex name = model_->index(model_->rowOf(copy), 0);
        tableView_->setCurrentIndex(name);
        tableView_->edit(name); // the line edit selects its text
    }
}

void PresetsEditorController::removePreset()
{
    Preset* selected = local_.selectedObject();
    if (!selected || !context())
        return;
    // The momento is taken before the deletion, while the preset's contents can still be read.
    // Undo hands it to reconstructPresetWithMomento, which builds a new object from it.
    if (VMRUndoManager* undo = applicationUndoManager())
        undo->registerUndoWithTarget(this, QStringLiteral("reconstructPresetWithMomento:"), selected->createMomento());
    // The neighbour takes over, so that the main window never keeps a removed preset.
    const auto& list = local_.arrangedObjects();
    const qsizetype at = list.indexOf(selected);
    // Worked out before the fetch changes the list. With three presets, removing index 1 picks
    // index 2, and removing index 2 picks index 1; removing a sole preset gives null.
    Preset* next = at + 1 < list.size() ? list.at(at + 1) : (at > 0 ? list.at(at - 1) : nullptr);
    {
        // No save follows in this method. Until one happens, gatherChanges finds the preset among
        // the context's deleted objects and lists it in the save question.
        ObjectContext::Locker lock(context());
        context()->deleteObject(selected);
    }
    // Cleared before the fetch so that local_ does not go on pointing at the deleted preset while
    // its list is rebuilt.
    local_.setSelectedObject(nullptr);
    local_.fetch();
    if (userController_) {
        if (next)
            userController_->switchToPreset(next);
        userController_->presetsController().fetch();
        userController_->reloadPresetsMenu();
    }
    local_.setSelectedObject(next);
    reloadTable();
}

void PresetsEditorController::reconstructPresetWithMomento(const QVariantMap& momento)
{
    if (!context())
        return;
    // The name is a placeholder until the momento is applied on the next line, which must
    // therefore come before the save.
    Preset* p = Preset::createNew(QStringLiteral("Reconstruction"), false, context());
    p->reconstructSelfFromMomento(momento); // also gives it back its name
    saveAndSelect(p);
    if (userController_)
        userController_->switchToPreset(p);
}

void PresetsEditorController::selectPreset(Preset* preset)
{
    local_.setSelectedObject(preset);
    reloadTable();
}

// ---------------------------------------------------------------------------------------------
// Table

void PresetsEditorController::userSelectedRow(int row)
{
    if (selectingProgrammatically_)
        return;
    // A change to no row arrives as -1 and gives null here, which clears the selection without
    // switching the main window.
    Preset* wanted = model_->presetAt(row);
    if (wanted == local_.selectedObject())
        return;
    if (!selectionShouldChangeInTableView()) {
        // The question was cancelled: the row goes back to the changed preset (after this
        // selection change has finished).
        QTimer::singleShot(0, this, [this] { reloadTable(); });
        return;
    }
    local_.setSelectedObject(wanted);
    tableViewSelectionDidChange();
}

void PresetsEditorController::tableViewSelectionDidChange()
{
    if (userController_ && local_.selectedObject())
        userController_->switchToPreset(local_.selectedObject());
}

bool PresetsEditorController::selectionShouldChangeInTableView()
{
    // local_ still holds the preset being left, since userSelectedRow asks before it stores the
    // new one. A deleted preset is not asked about, as there is nothing left to go back to.
    Preset* current = local_.selectedObject();
    if (current && !current->isDeleted() && current->hasChanges())
        return savedCurrentPreset();
    return true;
}

// ---------------------------------------------------------------------------------------------
// The save-changes question

bool PresetsEditorController::savedCurrentPreset()
{
    loadWindowAndLoadPresets();
    return savedWithChanges(gatherChanges(local_.selectedObject()));
}

bool PresetsEditorController::savedAll(bool quitting)
{
    // When not quitting, the window is built if necessary and pending changes are processed first,
    // so that gatherChanges sees them.
    if (!quitting) {
        loadWindowAndLoadPresets();
        if (context())
            NSManagedObjectContextAdditions::lockedProcessPendingChanges(context());
    } else if (!isWindowLoaded()) {
        return true; // nothing was edited here
    }
    // Null stands for the whole list plus the deleted presets, unlike savedCurrentPreset, which
    // asks about one.
    return savedWithChanges(gatherChanges(nullptr));
}

void PresetsEditorController::loadWindowAndLoadPresets()
{
    if (isWindowLoaded())
        return;
    window();
    // The nested loop delivers events for 250 ms, so timers and other slots can run before this
    // returns. State read before the call may be stale afterwards, which is why the list is
    // fetched again below.
    QEventLoop loop;
    QTimer::singleShot(250, &loop, &QEventLoop::quit);
    loop.exec();
    local_.fetch();
    reloadTable();
}

QVariantMap PresetsEditorController::gatherChanges(Preset* preset)
{
    QVariantMap changes;
    QList<Preset*> examined;
    if (preset) {
        examined.append(preset);
    } else {
        // Deleted presets are collected from the context separately, as the fetched list is not
        // relied on to contain them.
        examined = local_.arrangedObjects();
        if (ObjectContext* ctx = context()) {
            ObjectContext::Locker lock(ctx);
            // The context can hold other kinds of managed objects, so the cast filters out
            // whatever is not a preset.
            for (ManagedObject* o : ctx->deletedObjects())
                if (auto* p = dynamic_cast<Preset*>(o))
                    changes.insert(p->name(), QVariantMap{{QStringLiteral("object.deleted"), true}});
        }
    }
    // Entries are keyed by name, so presets sharing a name share one entry and the later insert
    // replaces the earlier. No description and an empty one both count as unchanged.
    for (Preset* p : examined) {
        const std::optional<QVariantMap> deep = p->deepChanges();
        if (deep && !deep->isEmpty())
            changes.insert(p->name(), *deep);
    }
    return changes;
}

bool PresetsEditorController::savedWithChanges(const QVariantMap& changes)
{
    if (changes.isEmpty())
        return true;
    // QMap iterates in key order, so the names are listed sorted. Changes to "Bass" and "Alto"
    // give the plural heading, then Alto and Bass on indented lines.
    QString list = changes.size() == 1 ? localized("You have modified the preset:") : localized("You have modified the presets:");
    list += QStringLiteral("\n");
    for (auto it = changes.constBegin(); it != changes.constEnd(); ++it) {
        list += QStringLiteral("     %1\n").arg(it.key());
        VMR_LOG_INFO(Application, "%@ Changed %@", it.key(), it.value().toMap().keys());
    }
    list += QStringLiteral("\n");
    // Nobody is there to answer while the session ends the application: the changes are kept.
    if (!UserDefaults::standard().boolForKey(QStringLiteral("promptToSaveChanges")) || VMRAlert::dismissingForQuit())
        return saveExistingPresets();
    auto alert = VMRAlert::alertWithMessageText(localized("Do you want to save the changes you've made?"), localized("Save"),
                                                localized("Don't Save"), localized("Cancel"),
                                                localized("%1Your changes will be lost if you don't save them.").arg(list));
    // Save can still return false when the save fails. Cancel returns false, which makes
    // userSelectedRow put the old row back.
    switch (alert->runModal()) {
    case VMRAlert::kAlertDefaultReturn:
        return saveExistingPresets();
    case VMRAlert::kAlertAlternateReturn:
        return true; // the changes stay in the context
    case VMRAlert::kAlertOtherReturn:
        return false;
    default:
        return true;
    }
}

// Saves the context as a whole, not just the presets named in the question. With no context there
// is nothing to lose, so it reports success.
bool PresetsEditorController::saveExistingPresets()
{
    ObjectContext* ctx = context();
    if (!ctx)
        return true;
    NSManagedObjectContextAdditions::lockedProcessPendingChanges(ctx);
    VMRError error;
    const bool ok = userController_ ? userController_->saveObjectsInContext(ctx, &error)
                                    : NSManagedObjectContextAdditions::lockedSave(ctx, &error);
    // False keeps the caller where it is, so a failed save does not let the selection move on as
    // if the changes were stored.
    if (!ok) {
        VMR_LOG_ERROR(Application, "Error saving new preset: %@", error);
        return false;
    }
    return true;
}
