// The library window offscreen: its controls drive the controller's filter, Ctrl+Delete sends the
// selected items' files to the Trash without a question; drops, preview, info panel, encoding menu
// and toolbar follow the items and the selection.

#include "MovieFile.h"
#include "TestSupport.h"
#include "Trash.h"
#include "VMRMedia.h"
#include "VMRMediaController.h"
#include "VMRMediaListModel.h"
#include "VMRLibraryDialogs.h"
#include "VMRAttachedWindow.h"
#include "VMRInfoPanel.h"
#include "VMRPreviewPanel.h"
#include "VMRUploaderMainWindow.h"
#include "QueueVisualizationController.h"
#include "QueueVisualizationWindow.h"
#include "VMRUploaderPrefs.h"
#include "support/HostingTestAccount.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAction>
#include <QClipboard>
#include <QMenu>
#include <QMimeData>
#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QButtonGroup>
#include <QFile>
#include <QFontMetricsF>
#include <QPointer>
#include <QWheelEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QTemporaryDir>
#include <QToolBar>

namespace {

// Answers each question with Cancel and counts it, so a test can tell both that it was asked and
// that a refusal changes nothing. Of a notice only the title is kept.
class Asked : public VMRLibraryPrompts {
public:
    int questions = 0;
    QStringList notices;
    void notice(const QString& title, const QString&) override { notices.append(title); }
    Answer ask(const Question&) override
    {
        ++questions;
        return Cancel;
    }
};

// An empty library stored in dir, asking through prompts.
std::shared_ptr<VMRMediaController> libraryIn(const QTemporaryDir& dir, const std::shared_ptr<Asked>& prompts)
{
    // The store folder is a shared setting and has to point into the temporary folder before the
    // controller loads from it. Each test that calls this sets it back to empty at its end.
    VMRUploaderPrefs::setStoreFolder(dir.filePath("Velmarook Uploader"));
    auto controller = VMRMediaController::create();
    controller->setPrompts(prompts);
    controller->loadVMRMediaObjects();
    return controller;
}

} // namespace

// The steps build on each other: filter, refused removal, removal, undo, then the error popup. The
// popup steps use the second item, which the removal does not touch.
TEST(LibraryWindow, ControlsFilterAndCtrlDeleteTrashesWithoutAsking)
{
    QTemporaryDir dir;
    auto asked = std::make_shared<Asked>();
    auto controller = libraryIn(dir, asked);
    QList<std::shared_ptr<VMRMedia>> items;
    for (const char* name : {"Beach", "Office"}) {
        const QString p = dir.filePath(QString::fromLatin1(name) + ".mov");
        QFile f(p);
        f.open(QIODevice::WriteOnly);
        f.write("movie");
        f.close();
        items.append(controller->newMediaObjectAndTitle(p, QString::fromLatin1(name)));
    }
    // Work queued for the new items must be over before one of their files is moved to the Trash.
    for (const auto& m : items)
        ASSERT_TRUE(HostingTestAccount::waitForQueues(*m));
    {
        // The inner block destroys the window before the controller is released at the end.
        VMRUploaderMainWindow window(controller);
        window.resize(700, 500);
        window.show();
        EXPECT_EQ(window.collectionView()->model()->rowCount(), 2);
        // The lower-case text finds "Beach", so the search ignores case.
        window.searchField()->setText("beach");
        EXPECT_EQ(window.collectionView()->model()->rowCount(), 1);
        window.searchField()->clear();
        // Neither item is published, so this scope is empty. The test goes back to the full scope
        // because the next steps pick a row by its index.
        window.scopeButtons()->button(VMRMediaController::PublishedScope)->click();
        EXPECT_EQ(window.collectionView()->model()->rowCount(), 0);
        window.scopeButtons()->button(VMRMediaController::AllScope)->click();
        ASSERT_EQ(window.collectionView()->model()->rowCount(), 2);

        // Delete asks; Ctrl+Delete does not and trashes the file.
        window.collectionView()->setCurrentIndex(window.collectionView()->model()->index(0, 0));
        // sendEvent hands the key to the view directly and returns when it has been handled, so
        // the results can be checked on the next line. The prompt answers Cancel, hence both items
        // stay.
        QKeyEvent del(QEvent::KeyPress, Qt::Key_Delete, Qt::NoModifier);
        QCoreApplication::sendEvent(window.collectionView(), &del);
        EXPECT_EQ(asked->questions, 1);
        EXPECT_EQ(controller->numberOfMediaObjects(), 2);
        // The path is copied first, because after the removal the item's own path leads into the
        // Trash, as checked below.
        const QString path = items[0]->path();
        QKeyEvent ctrlDel(QEvent::KeyPress, Qt::Key_Delete, Qt::ControlModifier);
        QCoreApplication::sendEvent(window.collectionView(), &ctrlDel);
        // Still 1, the question from the plain Delete: the second key press added none.
        EXPECT_EQ(asked->questions, 1);
        EXPECT_EQ(controller->numberOfMediaObjects(), 1);
        EXPECT_FALSE(QFile::exists(path));
        EXPECT_TRUE(Trash::isInTrash(items[0]->path()));
        EXPECT_EQ(window.collectionView()->model()->rowCount(), 1);

        // Undo has to bring back both halves of the removal, the file at its old path and the item
        // in the list.
        controller->undoManager().undo();
        EXPECT_TRUE(QFile::exists(path));
        EXPECT_EQ(window.collectionView()->model()->rowCount(), 2);
        // The error popup: a long text takes the widest popup; Escape and scrolling close it.
        QString longError;
        // Twenty times seven characters make 140. How wide that is depends on the font, so the
        // width is asserted to be above 320 before the popup is expected to be 400 wide.
        for (int i = 0; i < 20; ++i)
            longError += QStringLiteral("failed ");
        items[1]->setLastError(VMRError{"VMRTest", 1, {{kErrorDescriptionKey, longError}}});
        // The QPointer turns null once the popup is destroyed, which is how the checks below see
        // that it closed.
        QPointer<QWidget> popup = window.showError(items[1], window.mapToGlobal(QPoint(20, 20)));
        ASSERT_TRUE(popup);
        // The metrics are a copy of their own, so they can still be used for the next popup after
        // this one is gone.
        const QFontMetricsF metrics(popup->font());
        const double w = metrics.horizontalAdvance(longError);
        ASSERT_GT(w, 320.0);
        EXPECT_EQ(popup->width(), 400);
        // The expected height comes from the same function, given the text's width on one line and
        // the line height rounded up; the fraction is cut off.
        EXPECT_EQ(popup->height(), int(VMRMediaController::errorPopupSize(w, std::ceil(metrics.height())).height()));
        EXPECT_TRUE(popup->findChild<QLabel*>()->text() == longError);
        QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
        QCoreApplication::sendEvent(popup, &escape);
        // The popup is destroyed through a deferred delete. No event loop runs here, so those
        // events are delivered by hand; without this the pointer would still be set.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_FALSE(popup);
        // An empty error has no description, so the popup falls back to a fixed text and is sized
        // for that text.
        items[1]->setLastError({});
        popup = window.showError(items[1], window.mapToGlobal(QPoint(20, 20)));
        EXPECT_EQ(popup->findChild<QLabel*>()->text(), "No message provided");
        EXPECT_EQ(popup->size(),
                  VMRMediaController::errorPopupSize(metrics.horizontalAdvance("No message provided"), std::ceil(metrics.height())).toSize());
        // While the popup is up it has the wheel; scrolling the library closes it through the notice.
        const QPointF at(10, 10);
        // One notch downwards. The same event is sent again further down, to the list's viewport.
        QWheelEvent wheel(at, at, QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
        QCoreApplication::sendEvent(popup, &wheel);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_FALSE(popup);
        popup = window.showError(items[1], window.mapToGlobal(QPoint(20, 20)));
        // The popup gets no event of its own this time: the notice alone has to close it.
        NotificationCenter::defaultCenter().postNotification(kScrollWheelEvent);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_FALSE(popup);
        int scrolls = 0;
        // The observer writes to a local variable, so it is removed as soon as the event has been
        // handled.
        auto token = NotificationCenter::defaultCenter().addObserver(kScrollWheelEvent, nullptr, [&](const Notification&) { ++scrolls; });
        // A scroll area takes its wheel events at the viewport, so the event goes there and not to
        // the list itself. One event has to post one notice.
        QCoreApplication::sendEvent(window.collectionView()->viewport(), &wheel);
        NotificationCenter::defaultCenter().removeObserver(token);
        EXPECT_EQ(scrolls, 1);

        controller->customerHasHostingCredits("7");
        // The text may arrive after the call has returned, so the test waits for it.
        EXPECT_TRUE(testsupport::waitUntil([&] { return window.statusBar()->text() == "You have 7 hosting credits"; }));
    }
    // The controller is released while its store folder is still set; only then is the shared
    // setting emptied for the tests that follow.
    controller.reset();
    VMRUploaderPrefs::setStoreFolder({});
}

TEST(LibraryWindow, TheToolbarsMenuOpensTheQueueMonitor)
{
    QTemporaryDir dir;
    auto controller = libraryIn(dir, std::make_shared<Asked>());
    {
        VMRUploaderMainWindow window(controller);
        window.show();
        QStringList offered;
        QTimer poll;
        // The menu runs its own event loop, so the emit below does not return while the menu is
        // open. The timer fires inside that loop and plays the user.
        QObject::connect(&poll, &QTimer::timeout, [&] {
            auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
            // The timer may fire before the menu is up; it then tries again at the next tick.
            if (!menu)
                return;
            // Stopped before anything is triggered, so that a later tick cannot collect the texts
            // twice.
            poll.stop();
            for (QAction* a : menu->actions())
                if (!a->isSeparator())
                    offered.append(a->text());
            for (QAction* a : menu->actions())
                if (a->text() == QLatin1String("Show Operation Queues"))
                    a->trigger();
            // Triggering an action from code leaves the menu open. Without closing it the emit
            // would not return and the test would hang.
            menu->close();
        });
        poll.start(10);
        // The signal is emitted directly in place of a right click on the toolbar.
        emit window.toolbar()->customContextMenuRequested(QPoint(5, 5));
        EXPECT_EQ(offered, (QStringList{"Use Small Icons", "Show Operation Queues"}));
        // An assertion that ends the test, because the next line uses the pointer.
        ASSERT_NE(controller->queueMonitor(), nullptr);
        EXPECT_TRUE(controller->queueMonitor()->window()->isVisible());
        // Hides the monitor's window again, so that it does not stay on screen after the test.
        controller->hideOperationQueueMonitor();
    }
    VMRUploaderPrefs::setStoreFolder({});
}

TEST(LibraryWindow, TheRemovalQuestionAsAMessageBox)
{
    VMRLibraryDialogs dialogs;
    QString shownTitle;
    QStringList buttons;
    QTimer user;
    user.setInterval(20);
    // ask() blocks until the box is answered, so the answer comes from a timer that was started
    // beforehand and fires in the box's event loop.
    QObject::connect(&user, &QTimer::timeout, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        // No box yet: the timer keeps running and looks again 20 ms later.
        if (!box)
            return;
        user.stop();
        shownTitle = box->windowTitle();
        for (auto* b : box->buttons())
            buttons.append(b->text());
        // The button is found by its text, not its position, as the order of buttons differs
        // between platforms. The click closes the box and lets ask() return.
        for (auto* b : box->buttons())
            if (b->text() == "Keep Movie")
                b->click();
    });
    user.start();
    // The last two texts name the buttons. The second of them is reported as Other, and the box
    // has a third button besides these two.
    const auto answer = dialogs.ask({"Do you really want to remove the movie?", "\"A\"\n", "Move to Trash", "Keep Movie"});
    EXPECT_EQ(answer, VMRLibraryPrompts::Other);
    EXPECT_EQ(shownTitle, "Do you really want to remove the movie?");
    EXPECT_TRUE(buttons.contains("Move to Trash"));
    EXPECT_EQ(buttons.size(), 3);
}

// One window and one item go through the whole test, and each part starts from the selection and
// flags the part before left behind. Moving a part changes what the later ones see.
TEST(LibraryWindow, DropsPreviewInfoPanelEncodingMenuAndToolbar)
{
    QTemporaryDir dir;
    auto noted = std::make_shared<Asked>();
    auto controller = libraryIn(dir, noted);
    const QString movie = dir.filePath("Beach.mov"), notes = dir.filePath("notes.txt");
    // Both files exist on disk, so the text file is turned down for what it is and not because it
    // is missing.
    MovieFile::create(movie);
    QFile text(notes);
    ASSERT_TRUE(text.open(QIODevice::WriteOnly));
    text.write("not a movie");
    text.close();
    {
        VMRUploaderMainWindow window(controller);
        window.resize(800, 600);
        window.show();
        // The window makes itself known to the controller when it is built.
        EXPECT_EQ(controller->applicationWindow(), &window);

        // A drag without files is refused; a drop of a movie and a text file adds the movie only.
        QMimeData words;
        words.setText("hello");
        QDragEnterEvent refused(QPoint(50, 50), Qt::CopyAction, &words, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(&window, &refused);
        EXPECT_FALSE(refused.isAccepted());
        QMimeData files;
        files.setUrls({QUrl::fromLocalFile(movie), QUrl::fromLocalFile(notes)});
        QDragEnterEvent offered(QPoint(50, 50), Qt::CopyAction, &files, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(&window, &offered);
        EXPECT_TRUE(offered.isAccepted());
        // The action stays a copy: the dropped file is not moved, and the item's path below is
        // still the original one.
        EXPECT_EQ(offered.dropAction(), Qt::CopyAction);
        QDropEvent drop(QPointF(50, 50), Qt::CopyAction, &files, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(&window, &drop);
        EXPECT_TRUE(drop.isAccepted());
        // Must hold before first() is called, which is not allowed on an empty list.
        ASSERT_EQ(controller->numberOfMediaObjects(), 1);
        const auto media = controller->movies().first();
        EXPECT_EQ(media->path(), movie);
        // The call reports true although no item is added, since the list held a local file. The
        // single notice also shows that the text file dropped before raised none.
        EXPECT_TRUE(window.addDroppedFiles({QUrl::fromLocalFile(movie)}));
        EXPECT_EQ(noted->notices, QStringList{"Duplicate Media"});
        // A web address is not a local file, so nothing is taken and nothing is noted.
        EXPECT_FALSE(window.addDroppedFiles({QUrl("https://example.com/a.mov")}));
        ASSERT_EQ(window.model()->rowCount(), 1);

        // A tile's title is edited in place, never to an empty one.
        const QModelIndex tile = window.model()->index(0, 0);
        // Two spaces count as empty. The model refuses them and the old title stays.
        EXPECT_FALSE(window.model()->setData(tile, "  "));
        EXPECT_EQ(media->title(), "Beach");
        EXPECT_TRUE(window.model()->flags(tile).testFlag(Qt::ItemIsEditable));

        // Nothing selected: nothing to preview, the info panel tells so.
        auto* list = window.collectionView();
        QKeyEvent space(QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier);
        QCoreApplication::sendEvent(list, &space);
        // The panel may not exist before its first use, so the pointer is tested before it is
        // asked whether it is visible.
        EXPECT_FALSE(window.previewPanel() && window.previewPanel()->isVisible());
        QKeyEvent info(QEvent::KeyPress, Qt::Key_I, Qt::ControlModifier);
        QCoreApplication::sendEvent(list, &info);
        ASSERT_TRUE(window.infoPanel());
        EXPECT_TRUE(window.infoPanel()->isVisible());
        EXPECT_EQ(window.infoPanel()->currentPage(), VMRInfoController::NoItem);

        // One selected: the panel follows, Space previews the movie and closes the preview again.
        list->setCurrentIndex(window.model()->index(0, 0));
        // The panel is already open and follows the new selection without being opened again.
        EXPECT_EQ(window.infoPanel()->currentPage(), VMRInfoController::OneItem);
        // The panel has to hold the same item as the library, not a copy of it.
        EXPECT_EQ(window.infoPanel()->info().media(), media);
        QCoreApplication::sendEvent(list, &space);
        ASSERT_TRUE(window.previewPanel());
        EXPECT_TRUE(window.previewPanel()->isVisible());
        ASSERT_EQ(window.previewPanel()->items().size(), 1);
        EXPECT_EQ(window.previewPanel()->items()[0].url, QUrl::fromLocalFile(movie));
        QCoreApplication::sendEvent(list, &space);
        // Closing only hides the panel: the pointer is still set and can be asked.
        EXPECT_FALSE(window.previewPanel()->isVisible());
        QCoreApplication::sendEvent(list, &info);
        EXPECT_FALSE(window.infoPanel()->isVisible());

        // The encoding menu checks the item's variants; choosing an entry sets them.
        media->setEncodeOriginalToiPhone(true);
        media->setEncodeOriginalToiPad(true);
        media->setEncodeOriginalToH264(false);
        // The menu is built and read without being shown. The item has iPhone and iPad on and H264
        // off, 1 + 2 = 3, so exactly one entry is checked.
        QMenu* menu = window.encodingMenuFor(media);
        QStringList checked;
        QAction* everything = nullptr;
        for (QAction* a : menu->actions()) {
            if (a->isChecked())
                checked.append(a->text());
            if (a->text() == "Everything")
                everything = a;
        }
        EXPECT_EQ(checked, QStringList{"All iDevices"});
        ASSERT_TRUE(everything);
        // The flags are 3 before this and 7 after it; only H264 is new.
        everything->trigger();
        EXPECT_TRUE(media->encodeOriginalToH264() && media->encodeOriginalToiPad() && media->encodeOriginalToiPhone());

        // The toolbar follows the selection: no link to copy until the item is published.
        EXPECT_TRUE(window.action(VMRUploaderMainWindow::PreviewAction)->isEnabled());
        // The item is selected but not published, so it has neither a link to copy nor a published
        // copy to download.
        EXPECT_FALSE(window.action(VMRUploaderMainWindow::CopyLinkAction)->isEnabled());
        EXPECT_FALSE(window.action(VMRUploaderMainWindow::DownloadAction)->isEnabled());
        media->setPublished(true);
        media->setLive(true);
        media->setPublishedURL(QUrl("https://media.example/pub/Beach"));
        // The item changed but the selection did not, so the actions are checked anew by an
        // explicit call.
        window.validateActions();
        EXPECT_TRUE(window.action(VMRUploaderMainWindow::CopyLinkAction)->isEnabled());
        // A known text goes in first, so the link read back can only come from the action.
        QApplication::clipboard()->setText("old");
        window.action(VMRUploaderMainWindow::CopyLinkAction)->trigger();
        EXPECT_EQ(QApplication::clipboard()->text(), "https://media.example/pub/Beach");
        list->clearSelection();
        EXPECT_FALSE(window.action(VMRUploaderMainWindow::RemoveAction)->isEnabled());
        // A selection made through the controller has to reach the window's list, where it is read
        // back.
        controller->selectMediaObject(media);
        EXPECT_EQ(window.selectedMedia(), QList<std::shared_ptr<VMRMedia>>{media});
        list->clearSelection();
        EXPECT_EQ(controller->copyLinkToClipboard({}), QString());
        EXPECT_EQ(QApplication::clipboard()->text(), QString()); // cleared even with nothing to copy
        media->setPublished(false);
        // Small icons are on at this point, so one toggle must turn them off.
        EXPECT_TRUE(window.usingSmallToolbarIcons());
        window.toggleUsingSmallToolbarIcons();
        EXPECT_FALSE(window.usingSmallToolbarIcons());
    }
    // Work queued for the item, such as that for the new file, is waited for while the controller
    // that holds the item still exists.
    EXPECT_TRUE(HostingTestAccount::waitForQueues(*controller->movies().first()));
    controller.reset();
    VMRUploaderPrefs::setStoreFolder({});
}

// The first synchronisation is bound to two conditions, the window becoming active and the library
// holding an item. It may run only once, however often the window is activated later.
TEST(LibraryWindow, TheFirstActivationWithItemsSynchronisesOnce)
{
    FakeHostingServer server;
    HostingTestAccount account{server};
    ASSERT_TRUE(account.started());
    // The reply has to be in place before the window is activated with an item, as that is what
    // sends the request.
    server.setReply("/list", HostingTestAccount::json(R"({"s3host":"s3.example","objects":[]})"));
    QTemporaryDir dir;
    auto controller = libraryIn(dir, std::make_shared<Asked>());
    {
        VMRUploaderMainWindow window(controller);
        window.show();
        // An empty library has nothing to synchronise.
        QApplication::setActiveWindow(&window);
        // The activation may come through later than the call, so it is waited for. Only then does
        // the flag below say anything.
        ASSERT_TRUE(testsupport::waitUntil([&] { return window.isActiveWindow(); }));
        EXPECT_FALSE(controller->havePerformedInitialSyncUponBeingVisible());
        QFile f(dir.filePath("Beach.mov"));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.close();
        auto media = controller->newMediaObjectAndTitle(f.fileName(), "Beach");
        // A window that is already active gets no new activation, so another one takes the focus
        // first. The first round starts the synchronisation, the second must not.
        for (int i = 0; i < 2; ++i) {
            QWidget other;
            other.show();
            QApplication::setActiveWindow(&other);
            ASSERT_TRUE(testsupport::waitUntil([&] { return !window.isActiveWindow(); }));
            QApplication::setActiveWindow(&window);
            ASSERT_TRUE(testsupport::waitUntil([&] { return window.isActiveWindow(); }));
            // Each round waits for its work to end, so a wrong second request would have reached
            // the server before the count below.
            ASSERT_TRUE(HostingTestAccount::waitForSharedQueue());
        }
        EXPECT_TRUE(controller->havePerformedInitialSyncUponBeingVisible());
        EXPECT_EQ(server.requestsTo("/list").size(), 1u);
        ASSERT_TRUE(HostingTestAccount::waitForQueues(*media));
    }
    controller.reset();
    VMRUploaderPrefs::setStoreFolder({});
}
