// The "Movie recovery failed" alert as the program shows it on the screen, with its error detail
// under the disclosure: opened, the window grows below its unmoved top edge and shows the whole
// error (a long path too); closed, the window is as it was.
#include "Recording.h"
#include "ResumeErrorDetailController.h"
#include "TestSupport.h"
#include "VMRAlert.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QMessageBox>
#include <QProcess>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QToolButton>

#include <gtest/gtest.h>

// Drives a modal alert from inside its own event loop: a zero-delay timer is queued before
// runModal() blocks, and its lambda finds the window, measures it and clicks in it. The frame is
// taken three times, before the disclosure is clicked, after the first click and after the second.
// The lambda ends by clicking a button of the alert, so that runModal() returns, and only then are
// the noted measurements compared.
TEST(ResumeErrorAlert, TheDetailOpensBelowTheTopEdgeShowingTheWholeErrorAndClosesToTheWindowAsItWas)
{
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        GTEST_SKIP() << "needs an X display (run under scripts/with-session)";
    const QString reason = QStringLiteral(
        "None of the 57 stored frames of /home/someone/Videos/Glimtra HD/Temporary/A take with a rather long name, recorded on "
        "a Tuesday afternoon.mov_1070919663 could be rebuilt: their records do not fit the recording's frames");
    ResumeErrorDetailController details;
    details.setError(reason);
    details.setupCheckboxWithMovie(nullptr);
    details.setOffersKeepingTheMovie(false);
    VMRAlert alert;
    alert.setMessageText(QStringLiteral("Movie recovery failed"));
    alert.setInformativeText(QStringLiteral("The recording could not be recovered."));
    for (const char* b : {"Do nothing", "Move movie/temp to Trash", "Move to safe location", "Keep damaged movie file"})
        alert.addButtonWithTitle(QString::fromLatin1(b));
    alert.setAccessoryView(details.view());

    // Filled by the timer's lambda through references, which stay valid because runModal() keeps
    // this scope alive. The flags start false, so a run that never gets as far as measuring fails.
    QRect closed, open, again;
    bool wholeWidth = false, wholeHeight = false;
    // A path prefix, not a file name: "/tmp/alert" gives "/tmp/alert-closed.png" and so on. Unset
    // or empty, no pictures are taken.
    const QByteArray shots = qgetenv("RESUME_ALERT_SHOTS");
    const auto shoot = [&](const char* name) {
        if (!shots.isEmpty())
            QProcess::execute(QStringLiteral("import"), {QStringLiteral("-window"), QStringLiteral("root"), QString::fromLocal8Bit(shots) + name});
    };
    QTimer::singleShot(0, [&] {
        QWidget* box = nullptr;
        testsupport::waitUntil([&] { return (box = QApplication::activeModalWidget()) && box->isVisible(); }, 20000);
        ASSERT_TRUE(box);
        testsupport::spin(300);
        closed = box->frameGeometry();
        shoot("-closed.png");
        details.disclosure()->click();
        // The height is polled because the window system may apply a resize some time after the
        // click.
        testsupport::waitUntil([&] { return box->frameGeometry().height() > closed.height(); }, 20000);
        testsupport::spin(300);
        open = box->frameGeometry();
        const QLabel* text = details.errorText();
        // A QScrollArea puts its content inside a viewport widget, so the area is the label's
        // grandparent. A label outside any scroll area has no scroll bars to show and counts as
        // whole.
        const auto* scroll = text->parentWidget() ? qobject_cast<QScrollArea*>(text->parentWidget()->parentWidget()) : nullptr;
        wholeWidth = !scroll || !scroll->horizontalScrollBar()->isVisible();
        wholeHeight = !scroll || !scroll->verticalScrollBar()->isVisible();
        shoot("-open.png");
        details.disclosure()->click();
        testsupport::waitUntil([&] { return box->frameGeometry().height() < open.height(); }, 20000);
        testsupport::spin(300);
        again = box->frameGeometry();
        shoot("-again.png");
        for (QAbstractButton* b : box->findChildren<QAbstractButton*>())
            if (b->text() == QLatin1String("Do nothing"))
                b->click();
    });
    alert.runModal();
    const int grown = open.height() - closed.height();
    // The heading's height is subtracted from the growth: a heading of 20 pixels would call for
    // exactly 140.
    EXPECT_EQ(grown, 160 - ResumeErrorDetailController::headingHeight());
    EXPECT_EQ(open.top(), closed.top()) << "the top edge moved";
    EXPECT_TRUE(wholeWidth) << "the error is cut at its width";
    EXPECT_TRUE(wholeHeight) << "the error is cut at its height";
    // QRect equality covers position as well as size, so a window that shrank back but shifted
    // fails here.
    EXPECT_EQ(again, closed);
}
