// The popups over the application's window: the first-time publishing prompt (once per movie per
// run, only over the active window, never once declined) and quick edit of title and description.

#include "HideyWindowThing.h"
#include "TestSupport.h"
#include "TipRotation.h"
#include "UserDefaults.h"
#include "VMRMedia.h"
#include "VMRMediaController.h"
#include "support/HostingTestAccount.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QFile>
#include <QTemporaryDir>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPointer>
#include <QProgressBar>

namespace {

class Popups : public ::testing::Test {
protected:
    void SetUp() override
    {
        UserDefaults::standard().removeObjectForKey(kDontShowFirstTimePublishingKey);
        window.resize(600, 400);
        window.show();
        QApplication::setActiveWindow(&window);
        ASSERT_TRUE(testsupport::waitUntil([&] { return window.isActiveWindow(); }));
        controller->setApplicationWindow(&window);
        // The prompt's time on screen is measured by a clock the test moves, never by how long
        // the steps took.
        controller->setClock([this] { return now; });
        for (const char* name : {"First", "Second"}) {
            auto m = VMRMedia::create();
            m->setPerformMetadataSync(false);
            const QString path = dir.filePath(QStringLiteral("%1.mov").arg(QLatin1String(name)));
            QFile f(path);
            f.open(QIODevice::WriteOnly);
            f.write("movie");
            f.close();
            m->setAliasByPath(path);
            m->setTitle(QString::fromLatin1(name));
            m->setPerformMetadataSync(true);
            items.append(m);
        }
    }
    void TearDown() override
    {
        for (const auto& m : items)
            HostingTestAccount::waitForQueues(*m);
        controller.reset();
        UserDefaults::standard().removeObjectForKey(kDontShowFirstTimePublishingKey);
        VMRMediaController::rememberWhereMouseClickedForTandrel({});
    }
    bool gone(const QPointer<HideyWindowThing>& popup)
    {
        return testsupport::waitUntil([&] {
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            return popup.isNull();
        });
    }
    QTemporaryDir dir;
    QDateTime now = QDateTime::currentDateTime();
    QWidget window;
    std::shared_ptr<VMRMediaController> controller = VMRMediaController::create();
    QList<std::shared_ptr<VMRMedia>> items;
};

} // namespace

TEST_F(Popups, TheFirstTimePromptIsOfferedOncePerMovieAndOnlyOverTheActiveWindow)
{
    // Not over a window that is not active, and that does not count as offered.
    QWidget other;
    other.show();
    QApplication::setActiveWindow(&other);
    ASSERT_TRUE(testsupport::waitUntil([&] { return !window.isActiveWindow(); }));
    controller->doFirstTimePromptAboutUploading(items[0], nullptr);
    EXPECT_FALSE(controller->firstPromptWindow());
    QApplication::setActiveWindow(&window);
    ASSERT_TRUE(testsupport::waitUntil([&] { return window.isActiveWindow(); }));

    VMRMediaController::rememberWhereMouseClickedForTandrel(window.mapToGlobal(QPoint(300, 100)));
    controller->doFirstTimePromptAboutUploading(items[0], nullptr);
    QPointer<HideyWindowThing> prompt = controller->firstPromptWindow();
    ASSERT_TRUE(prompt);
    EXPECT_TRUE(prompt->isVisible());
    EXPECT_EQ(prompt->parentWidget(), &window);
    // Centred under the click.
    EXPECT_NEAR(prompt->geometry().center().x(), window.mapToGlobal(QPoint(300, 100)).x(), 1);
    EXPECT_TRUE(window.isActiveWindow()); // the prompt does not take the keyboard from the window
    EXPECT_TRUE(controller->tipRotation().currentTip().startsWith("Tip 1:   "));
    EXPECT_TRUE(controller->firstPromptWindowShowAt().isValid());
    // Hidden within a second of showing, it stays (the user has not had the time to read it).
    now = now.addMSecs(1000);
    controller->hideFirstTimeWindow();
    EXPECT_TRUE(controller->firstPromptWindow());
    EXPECT_TRUE(VMRMediaController::pointAtWhichMouseClickedForTandrel().isNull());

    controller->closeFirstTimeWindow();
    EXPECT_FALSE(controller->firstPromptWindow());
    EXPECT_FALSE(controller->firstPromptWindowShowAt().isValid());
    EXPECT_TRUE(gone(prompt));

    // The same movie again: nothing; another movie: the prompt, whose check box declines it for good.
    controller->doFirstTimePromptAboutUploading(items[0], nullptr);
    EXPECT_FALSE(controller->firstPromptWindow());
    // Without a window manager nothing gives the keyboard back to the window after a popup.
    QApplication::setActiveWindow(&window);
    ASSERT_TRUE(testsupport::waitUntil([&] { return window.isActiveWindow(); }));
    controller->doFirstTimePromptAboutUploading(items[1], &window);
    prompt = controller->firstPromptWindow();
    ASSERT_TRUE(prompt);
    auto* dontShow = prompt->findChild<QCheckBox*>();
    ASSERT_TRUE(dontShow);
    dontShow->click();
    EXPECT_TRUE(UserDefaults::standard().boolForKey(kDontShowFirstTimePublishingKey));
    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QCoreApplication::sendEvent(prompt, &escape);
    EXPECT_TRUE(gone(prompt));
    QFile f(dir.filePath("Third.mov"));
    f.open(QIODevice::WriteOnly);
    f.close();
    auto third = VMRMedia::createWithPath(f.fileName());
    controller->doFirstTimePromptAboutUploading(third, nullptr);
    EXPECT_FALSE(controller->firstPromptWindow());
}

TEST_F(Popups, TheFirstTimePromptHiddenAfterMoreThanASecondCloses)
{
    controller->doFirstTimePromptAboutUploading(items[0], &window);
    QPointer<HideyWindowThing> prompt = controller->firstPromptWindow();
    ASSERT_TRUE(prompt);
    now = now.addMSecs(1001);
    controller->hideFirstTimeWindow();
    EXPECT_FALSE(controller->firstPromptWindow());
    EXPECT_FALSE(controller->firstPromptWindowShowAt().isValid());
    EXPECT_TRUE(gone(prompt));
}

TEST_F(Popups, QuickEditTakesTitleAndDescriptionAndRefusesAnEmptyTitle)
{
    auto m = items[0];
    controller->showQuickEditWindow(m);
    QPointer<HideyWindowThing> popup = controller->quickEditWindow();
    ASSERT_TRUE(popup);
    QLineEdit* title = controller->quickEditTitleField();
    QLineEdit* description = controller->quickEditDescriptionField();
    EXPECT_EQ(title->text(), "First");
    EXPECT_TRUE(controller->quickEditProgressIndicator()->isHidden()); // the item is idle
    EXPECT_EQ(title->maxLength(), VMRMedia::kObjectNameLength);
    // It moves with the window it is attached to.
    const QPoint at = popup->pos();
    window.move(window.pos() + QPoint(40, 30));
    EXPECT_EQ(popup->pos(), at + QPoint(40, 30));

    // Return in the title: the title is the item's, the description is next with its text selected.
    title->setText("Beach day");
    description->setText("old words");
    QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    QCoreApplication::sendEvent(title, &enter);
    EXPECT_EQ(m->title(), "Beach day");
    EXPECT_EQ(description->selectedText(), "old words");
    // Return in the description: both are the item's and the popup goes.
    description->setText("Waves and sand");
    title->setText("   ");
    QCoreApplication::sendEvent(description, &enter);
    EXPECT_EQ(m->movieDescription(), "Waves and sand");
    EXPECT_EQ(m->title(), "Beach day"); // a blank title is not taken
    EXPECT_FALSE(controller->quickEditWindow());
    EXPECT_TRUE(gone(popup));

    // Escape closes without taking the typing.
    controller->showQuickEditWindow(items[1]);
    popup = controller->quickEditWindow();
    ASSERT_TRUE(popup);
    EXPECT_EQ(controller->quickEditTitleField()->text(), "Second");
    controller->quickEditDescriptionField()->setText("never");
    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QCoreApplication::sendEvent(popup, &escape);
    EXPECT_TRUE(gone(popup));
    EXPECT_EQ(items[1]->movieDescription(), QString());
}
