// The library window offscreen: its controls drive the controller's filter, and Ctrl+Delete sends
// the selected items' files to the Trash without a question.

#include "TestSupport.h"
#include "Trash.h"
#include "VMRMedia.h"
#include "VMRMediaController.h"
#include "VMRMediaListModel.h"
#include "VMRLibraryDialogs.h"
#include "VMRAttachedWindow.h"
#include "VMRUploaderMainWindow.h"
#include "VMRUploaderPrefs.h"
#include "support/HostingTestAccount.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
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

namespace {

class Asked : public VMRLibraryPrompts {
public:
    int questions = 0;
    void notice(const QString&, const QString&) override {}
    Answer ask(const Question&) override
    {
        ++questions;
        return Cancel;
    }
};

} // namespace

TEST(LibraryWindow, ControlsFilterAndCtrlDeleteTrashesWithoutAsking)
{
    QTemporaryDir dir;
    VMRUploaderPrefs::setStoreFolder(dir.filePath("Velmarook Uploader"));
    auto controller = VMRMediaController::create();
    auto asked = std::make_shared<Asked>();
    controller->setPrompts(asked);
    controller->loadVMRMediaObjects();
    QList<std::shared_ptr<VMRMedia>> items;
    for (const char* name : {"Beach", "Office"}) {
        const QString p = dir.filePath(QString::fromLatin1(name) + ".mov");
        QFile f(p);
        f.open(QIODevice::WriteOnly);
        f.write("movie");
        f.close();
        items.append(controller->newMediaObjectAndTitle(p, QString::fromLatin1(name)));
    }
    for (const auto& m : items)
        ASSERT_TRUE(HostingTestAccount::waitForQueues(*m));
    {
        VMRUploaderMainWindow window(controller);
        window.resize(700, 500);
        window.show();
        EXPECT_EQ(window.collectionView()->model()->rowCount(), 2);
        window.searchField()->setText("beach");
        EXPECT_EQ(window.collectionView()->model()->rowCount(), 1);
        window.searchField()->clear();
        window.scopeButtons()->button(VMRMediaController::PublishedScope)->click();
        EXPECT_EQ(window.collectionView()->model()->rowCount(), 0);
        window.scopeButtons()->button(VMRMediaController::AllScope)->click();
        ASSERT_EQ(window.collectionView()->model()->rowCount(), 2);

        // Delete asks; Ctrl+Delete does not and trashes the file.
        window.collectionView()->setCurrentIndex(window.collectionView()->model()->index(0, 0));
        QKeyEvent del(QEvent::KeyPress, Qt::Key_Delete, Qt::NoModifier);
        QCoreApplication::sendEvent(window.collectionView(), &del);
        EXPECT_EQ(asked->questions, 1);
        EXPECT_EQ(controller->numberOfMediaObjects(), 2);
        const QString path = items[0]->path();
        QKeyEvent ctrlDel(QEvent::KeyPress, Qt::Key_Delete, Qt::ControlModifier);
        QCoreApplication::sendEvent(window.collectionView(), &ctrlDel);
        EXPECT_EQ(asked->questions, 1);
        EXPECT_EQ(controller->numberOfMediaObjects(), 1);
        EXPECT_FALSE(QFile::exists(path));
        EXPECT_TRUE(Trash::isInTrash(items[0]->path()));
        EXPECT_EQ(window.collectionView()->model()->rowCount(), 1);

        controller->undoManager().undo();
        EXPECT_TRUE(QFile::exists(path));
        EXPECT_EQ(window.collectionView()->model()->rowCount(), 2);
        // The error popup: a long text takes the widest popup; Escape and scrolling close it.
        QString longError;
        for (int i = 0; i < 20; ++i)
            longError += QStringLiteral("failed ");
        items[1]->setLastError(VMRError{"VMRTest", 1, {{kErrorDescriptionKey, longError}}});
        QPointer<QWidget> popup = window.showError(items[1], window.mapToGlobal(QPoint(20, 20)));
        ASSERT_TRUE(popup);
        const QFontMetricsF metrics(popup->font());
        const double w = metrics.horizontalAdvance(longError);
        ASSERT_GT(w, 320.0);
        EXPECT_EQ(popup->width(), 400);
        EXPECT_EQ(popup->height(), int(VMRMediaController::errorPopupSize(w, std::ceil(metrics.height())).height()));
        EXPECT_TRUE(popup->findChild<QLabel*>()->text() == longError);
        QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
        QCoreApplication::sendEvent(popup, &escape);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_FALSE(popup);
        items[1]->setLastError({});
        popup = window.showError(items[1], window.mapToGlobal(QPoint(20, 20)));
        EXPECT_EQ(popup->findChild<QLabel*>()->text(), "No message provided");
        EXPECT_EQ(popup->size(),
                  VMRMediaController::errorPopupSize(metrics.horizontalAdvance("No message provided"), std::ceil(metrics.height())).toSize());
        // While the popup is up it has the wheel; scrolling the library closes it through the notice.
        const QPointF at(10, 10);
        QWheelEvent wheel(at, at, QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
        QCoreApplication::sendEvent(popup, &wheel);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_FALSE(popup);
        popup = window.showError(items[1], window.mapToGlobal(QPoint(20, 20)));
        NotificationCenter::defaultCenter().postNotification(kScrollWheelEvent);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_FALSE(popup);
        int scrolls = 0;
        auto token = NotificationCenter::defaultCenter().addObserver(kScrollWheelEvent, nullptr, [&](const Notification&) { ++scrolls; });
        QCoreApplication::sendEvent(window.collectionView()->viewport(), &wheel);
        NotificationCenter::defaultCenter().removeObserver(token);
        EXPECT_EQ(scrolls, 1);

        controller->customerHasHostingCredits("7");
        EXPECT_TRUE(testsupport::waitUntil([&] { return window.statusBar()->text() == "You have 7 hosting credits"; }));
    }
    controller.reset();
    VMRUploaderPrefs::setStoreFolder({});
}

TEST(LibraryWindow, TheRemovalQuestionAsAMessageBox)
{
    VMRLibraryDialogs dialogs;
    QString shownTitle;
    QStringList buttons;
    QTimer user;
    user.setInterval(20);
    QObject::connect(&user, &QTimer::timeout, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box)
            return;
        user.stop();
        shownTitle = box->windowTitle();
        for (auto* b : box->buttons())
            buttons.append(b->text());
        for (auto* b : box->buttons())
            if (b->text() == "Keep Movie")
                b->click();
    });
    user.start();
    const auto answer = dialogs.ask({"Do you really want to remove the movie?", "\"A\"\n", "Move to Trash", "Keep Movie"});
    EXPECT_EQ(answer, VMRLibraryPrompts::Other);
    EXPECT_EQ(shownTitle, "Do you really want to remove the movie?");
    EXPECT_TRUE(buttons.contains("Move to Trash"));
    EXPECT_EQ(buttons.size(), 3);
}
