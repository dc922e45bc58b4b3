// A modal alert on a real display: Escape and closing answer with its Cancel button and with no
// other; an alert gone without a click (the application quitting) answers with Cancel, or with
// its default button when it has none. An accessory view laid out by hand (a disclosure that
// opens it) shows whole at each of its sizes and is given back afterwards.

#include "VMRAlert.h"

#include <QAbstractButton>
#include <QApplication>
#include <QGuiApplication>
#include <QMessageBox>
#include <QPointer>
#include <QToolButton>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <functional>

namespace {

// Runs `act` on the alert once it is up, then gives it up without a click if it is still there.
int answerOf(const QStringList& buttons, const std::function<void(QMessageBox&)>& act, bool* stayedUp = nullptr)
{
    VMRAlert alert;
    alert.setMessageText(QStringLiteral("A question"));
    for (const QString& b : buttons)
        alert.addButtonWithTitle(b);
    QTimer::singleShot(300, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        ASSERT_NE(box, nullptr);
        act(*box);
        QTest::qWait(100);
        if (stayedUp)
            *stayedUp = box->isVisible();
        if (box->isVisible())
            box->reject();
    });
    return alert.runModal() - VMRAlert::kAlertFirstButtonReturn;
}

} // namespace

TEST(AlertDismissal, EscapeAndClosingAnswerWithCancelAndNeverWithAnotherButton)
{
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        GTEST_SKIP() << "needs an X display (run under scripts/with-session)";
    const auto escape = [](QMessageBox& box) { QTest::keyClick(&box, Qt::Key_Escape); };
    const auto close = [](QMessageBox& box) { box.close(); };
    const QStringList withCancel{QStringLiteral("Move to Trash"), QStringLiteral("Cancel"), QStringLiteral("Keep movie")};
    const QStringList withoutCancel{QStringLiteral("Do nothing"), QStringLiteral("Move movie/temp to Trash"),
                                    QStringLiteral("Move to safe location")};
    bool stayed = false;
    EXPECT_EQ(answerOf(withCancel, escape), 1);
    EXPECT_EQ(answerOf(withCancel, close), 1);
    // Without Cancel, Escape and the close button do nothing: the alert waits for a click.
    EXPECT_EQ(answerOf(withoutCancel, escape, &stayed), 0);
    EXPECT_TRUE(stayed);
    EXPECT_EQ(answerOf(withoutCancel, close, &stayed), 0);
    EXPECT_TRUE(stayed);
    // A click still answers with its own button.
    EXPECT_EQ(answerOf(withoutCancel, [](QMessageBox& box) {
                  for (QAbstractButton* b : box.buttons())
                      if (b->text() == QLatin1String("Move to safe location"))
                          b->click();
              }), 2);
    // A single button is the answer to Escape too.
    EXPECT_EQ(answerOf({QStringLiteral("OK")}, escape), 0);
}

TEST(AlertDismissal, AnAccessoryViewThatGrowsIsShownWholeAndGivenBack)
{
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        GTEST_SKIP() << "needs an X display (run under scripts/with-session)";
    // A closed disclosure 34 high that opens the view to 160 and grows its window by the same.
    QPointer<QWidget> view = new QWidget;
    view->setGeometry(0, 0, 420, 34);
    auto* disclosure = new QToolButton(view);
    disclosure->setText(QStringLiteral("Show error detail"));
    disclosure->setGeometry(0, 6, 420, 22);
    QObject::connect(disclosure, &QToolButton::clicked, view, [&] {
        QRect frame = view->window()->geometry();
        frame.setHeight(frame.height() + 126);
        view->setGeometry(0, 0, 420, 160);
        view->window()->setGeometry(frame);
    });
    VMRAlert alert;
    alert.setMessageText(QStringLiteral("Movie recovery failed"));
    alert.addButtonWithTitle(QStringLiteral("Do nothing"));
    alert.setAccessoryView(view);
    int closedHeight = 0, openHeight = 0, shownHeight = 0;
    QTimer::singleShot(300, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        ASSERT_NE(box, nullptr);
        closedHeight = box->height();
        EXPECT_TRUE(view->isVisible());
        disclosure->click();
        QTest::qWait(200);
        openHeight = box->height();
        shownHeight = view->visibleRegion().boundingRect().height();
        box->reject();
    });
    alert.runModal();
    ASSERT_TRUE(view);
    EXPECT_EQ(view->parent(), nullptr);
    EXPECT_EQ(view->height(), 160);
    EXPECT_GE(openHeight, closedHeight + 126);
    EXPECT_EQ(shownHeight, 160) << "the opened view is cut";
    delete view;
}
