// A modal alert on a real display: Escape and closing answer with its Cancel button and with no
// other; an alert gone without a click (the application quitting) answers with Cancel, or with
// its default button when it has none.

#include "VMRAlert.h"

#include <QAbstractButton>
#include <QApplication>
#include <QGuiApplication>
#include <QMessageBox>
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
