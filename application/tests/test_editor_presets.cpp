// The presets editor over a presets store of the real model and the real main window
// controller: removal and its undo, the save-changes question when the selection leaves a
// changed preset and when quitting, duplication, and the keys that close the window.
#include "support/PresetFixture.h"

#include "PreferencesController.h"
#include "PresetsEditorController.h"
#include "UserDefaults.h"
#include "UserPresetsController.h"
#include "VMRAlert.h"

#include <QAbstractItemModel>
#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QTableView>

using namespace preset_test;

namespace {

class PresetsEditorTest : public PresetStoreTest {
protected:
    void SetUp() override
    {
        PresetStoreTest::SetUp();
        PreferencesController::initialize();
        VMRAlert::setPresenter(&alerts_);
        UserDefaults::standard().setBool(QStringLiteral("promptToSaveChanges"), true);
        for (const char* n : {"Alpha", "Beta", "Gamma"})
            newPreset(QString::fromLatin1(n))->setValueForKey(QStringLiteral("captureMouseEnabled"), false);
        save();
        main_ = std::make_unique<UserPresetsController>(nullptr, nullptr);
        main_->presetsController().setManagedObjectContext(context_.get());
        main_->setSessionFactory([](UserPresetsController&, bool, const QString&) { return nullptr; });
        main_->awakeFromNib();
        main_->presetsController().fetch();
        main_->switchToPreset(main_->presetsController().arrangedObjects().first());
        editor_ = std::make_unique<PresetsEditorController>(main_.get());
        editor_->openPresetsEditor();
    }
    void TearDown() override
    {
        editor_.reset();
        main_.reset();
        VMRAlert::setPresenter(nullptr);
        UserDefaults::standard().removeObjectForKey(QStringLiteral("promptToSaveChanges"));
        PresetStoreTest::TearDown();
    }
    QStringList rows() const
    {
        QStringList names;
        QAbstractItemModel* m = editor_->tableView()->model();
        for (int r = 0; r < m->rowCount(); ++r)
            names.append(m->index(r, 0).data().toString());
        return names;
    }
    // The user clicks a row of the table.
    void clickRow(int row)
    {
        editor_->tableView()->setCurrentIndex(editor_->tableView()->model()->index(row, 0));
        QCoreApplication::processEvents();
    }
    // Reads the store again in a new context, as the next start would. The windows go first:
    // they hold presets of the context that open() destroys.
    void reopenStore()
    {
        editor_.reset();
        main_.reset();
        open();
    }
    QString selectedName() const { return editor_->selectedPreset() ? editor_->selectedPreset()->name() : QString(); }

    ScriptedAlertPresenter alerts_;
    std::unique_ptr<UserPresetsController> main_;
    std::unique_ptr<PresetsEditorController> editor_;
};

} // namespace

TEST_F(PresetsEditorTest, RemovingAPresetAndUndoingBringsBackItsNameAndValues)
{
    ASSERT_EQ(rows(), (QStringList{"Alpha", "Beta", "Gamma"}));
    clickRow(1);
    ASSERT_EQ(selectedName(), QStringLiteral("Beta"));
    editor_->removePreset();
    EXPECT_EQ(rows(), (QStringList{"Alpha", "Gamma"}));
    // The main window never keeps the removed preset: the neighbour takes over.
    ASSERT_TRUE(main_->currentPreset());
    EXPECT_EQ(main_->currentPreset()->name(), QStringLiteral("Gamma"));
    EXPECT_EQ(editor_->gatherChanges(nullptr).value(QStringLiteral("Beta")).toMap(),
              (QVariantMap{{QStringLiteral("object.deleted"), true}}));

    undo().undo();
    EXPECT_EQ(rows(), (QStringList{"Alpha", "Beta", "Gamma"}));
    ASSERT_EQ(selectedName(), QStringLiteral("Beta"));
    EXPECT_FALSE(editor_->selectedPreset()->boolFor(QStringLiteral("captureMouseEnabled")));
    EXPECT_EQ(main_->currentPreset(), editor_->selectedPreset());
    // It was saved: a new context over the file holds it.
    reopenStore();
    QStringList stored;
    for (Preset* p : presets())
        stored.append(p->name());
    EXPECT_EQ(stored, (QStringList{"Alpha", "Beta", "Gamma"}));
}

TEST_F(PresetsEditorTest, LeavingAChangedPresetAsksAndEachAnswerDoesWhatItSays)
{
    struct Case {
        const char* answer;
        bool moved;
        bool saved;
    } cases[] = {{"Cancel", false, false}, {"Don't Save", true, false}, {"Save", true, true}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.answer);
        clickRow(0);
        if (context_->hasChanges())
            save();
        editor_->selectedPreset()->setName(QStringLiteral("Alpha renamed"));
        const int shown = alerts_.shown().size();
        alerts_.setAnswers({QString::fromLatin1(k.answer)});
        clickRow(2);
        QCoreApplication::processEvents();
        ASSERT_EQ(alerts_.shown().size(), shown + 1);
        const auto alert = alerts_.shown().last();
        EXPECT_EQ(alert.messageText, QStringLiteral("Do you want to save the changes you've made?"));
        EXPECT_EQ(alert.buttons, (QStringList{"Save", "Don't Save", "Cancel"}));
        EXPECT_EQ(alert.informativeText, QStringLiteral("You have modified the preset:\n     Alpha renamed\n\n"
                                                        "Your changes will be lost if you don't save them."));
        EXPECT_EQ(selectedName(), k.moved ? QStringLiteral("Gamma") : QStringLiteral("Alpha renamed"));
        EXPECT_EQ(editor_->tableView()->currentIndex().row(), k.moved ? 2 : 0);
        EXPECT_EQ(context_->hasChanges(), !k.saved);
        // Back to the stored names for the next answer.
        for (Preset* p : presets())
            if (p->name() == QStringLiteral("Alpha renamed"))
                p->setName(QStringLiteral("Alpha"));
        save();
        editor_->localPresetsController().fetch();
        editor_->selectPreset(editor_->localPresetsController().arrangedObjects().first());
    }
}

TEST_F(PresetsEditorTest, WithThePromptOffAChangedPresetIsSavedSilently)
{
    UserDefaults::standard().setBool(QStringLiteral("promptToSaveChanges"), false);
    clickRow(0);
    editor_->selectedPreset()->setValueForKey(QStringLiteral("captureMouseEnabled"), true);
    clickRow(1);
    EXPECT_TRUE(alerts_.shown().isEmpty());
    EXPECT_EQ(selectedName(), QStringLiteral("Beta"));
    EXPECT_FALSE(context_->hasChanges());
    reopenStore();
    EXPECT_TRUE(presets().first()->boolFor(QStringLiteral("captureMouseEnabled")));
}

TEST_F(PresetsEditorTest, QuittingWithUnsavedChangesAsksAndCancelKeepsTheApplication)
{
    alerts_.setAnswers({QStringLiteral("Don't Save"), QStringLiteral("Cancel")});
    editor_->selectedPreset()->setName(QStringLiteral("Changed"));
    clickRow(1); // Beta: the rename stays unsaved after Don't Save
    ASSERT_EQ(selectedName(), QStringLiteral("Beta"));
    editor_->removePreset();
    EXPECT_FALSE(editor_->savedAll(true));
    const auto alert = alerts_.shown().last();
    EXPECT_TRUE(alert.informativeText.startsWith(QStringLiteral("You have modified the presets:\n")));
    EXPECT_TRUE(alert.informativeText.contains(QStringLiteral("     Beta\n")));
    EXPECT_TRUE(alert.informativeText.contains(QStringLiteral("     Changed\n")));
    // The main window's quit sequence asks through the hook the editor installed.
    alerts_.setAnswers({QStringLiteral("Cancel")});
    EXPECT_EQ(main_->initiateApplicationTermination(), TerminateReply::Cancel);

    // An editor whose window was never loaded has nothing to ask.
    editor_ = std::make_unique<PresetsEditorController>(main_.get());
    const int shown = alerts_.shown().size();
    EXPECT_TRUE(editor_->savedAll(true));
    EXPECT_EQ(alerts_.shown().size(), shown);
}

TEST_F(PresetsEditorTest, DuplicatingSelectsTheCopyWithItsNameBeingEdited)
{
    clickRow(1);
    editor_->duplicatePreset();
    EXPECT_EQ(selectedName(), QStringLiteral("Beta copy"));
    EXPECT_TRUE(rows().contains(QStringLiteral("Beta copy")));
    auto* editorField = editor_->tableView()->findChild<QLineEdit*>();
    ASSERT_TRUE(editorField);
    EXPECT_EQ(editorField->text(), QStringLiteral("Beta copy"));
    EXPECT_EQ(editorField->selectedText(), QStringLiteral("Beta copy"));
    EXPECT_FALSE(context_->hasChanges());
}

// Escape closes the editor as Cancel does (the desktop's key for dismissing a window); Space
// belongs to the table (it edits or toggles there) and closes nothing.
TEST_F(PresetsEditorTest, EscapeClosesTheWindowAndSpaceDoesNot)
{
    QWidget* w = editor_->window();
    struct Case {
        int key;
        bool closes;
    } cases[] = {{Qt::Key_Space, false}, {Qt::Key_A, false}, {Qt::Key_Return, false}, {Qt::Key_Escape, true}};
    for (const Case& k : cases) {
        editor_->openPresetsEditor();
        ASSERT_TRUE(w->isVisible());
        QKeyEvent press(QEvent::KeyPress, k.key, Qt::NoModifier);
        QApplication::sendEvent(w, &press);
        EXPECT_EQ(!w->isVisible(), k.closes) << k.key;
    }
    EXPECT_EQ(PresetsEditorController::windowFrameAutosaveName(), QStringLiteral("Settings"));
}
