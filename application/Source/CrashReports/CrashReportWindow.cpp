/*
 * Asks the user what to do with a crash report and turns the click into one of three answers.
 * ask() runs the dialog until answer() stores the choice and closes it, then returns what was
 * stored. Send takes a detour through sendNow(), which calls the sender, if one was set before
 * ask(), while the window is still open, and closes it only on success. The edited text stays in
 * its field after closing, so description() can be read then too.
 */
#include "CrashReportWindow.h"
#include "LocalizedText.h"

#include <QApplication>
#include <QCursor>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QTextCursor>
#include <QVBoxLayout>

namespace {


// Wide enough for a report's lines to be read, small enough for a 1024 x 768 screen with its
// panels and the window's frame.
constexpr int kPreferredWidth = 720;
constexpr int kPreferredHeight = 560;
constexpr int kScreenMargin = 60;

} // namespace

CrashReportWindow::CrashReportWindow(const QString& description, const QString& logString, QWidget* parent)
    : QDialog(parent)
{
    setObjectName(QStringLiteral("crashReportWindow"));
    setWindowTitle(text("Glimtra HD Crash Report"));
    auto* column = new QVBoxLayout(this);
    message_ = new QLabel(text("Glimtra HD quit unexpectedly the last time it ran. Send a report to help us fix it?"));
    message_->setWordWrap(true);
    QFont bold = message_->font();
    bold.setBold(true);
    message_->setFont(bold);
    column->addWidget(message_);
    column->addWidget(new QLabel(text("Please describe what you were doing when it happened:")));
    description_ = new QPlainTextEdit(description);
    description_->setObjectName(QStringLiteral("descriptionField"));
    description_->setTabChangesFocus(true);
    column->addWidget(description_, 1);
    column->addWidget(new QLabel(text("The report that is sent with it:")));
    report_ = new QPlainTextEdit(logString);
    report_->setObjectName(QStringLiteral("reportField"));
    report_->setReadOnly(true);
    report_->setLineWrapMode(QPlainTextEdit::NoWrap);
    report_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    column->addWidget(report_, 2);

    auto* buttons = new QHBoxLayout;
    discard_ = new QPushButton(text("Discard"));
    remind_ = new QPushButton(text("Remind Me Later"));
    send_ = new QPushButton(text("Send"));
    buttons->addWidget(discard_);
    buttons->addStretch(1);
    buttons->addWidget(remind_);
    buttons->addWidget(send_);
    column->addLayout(buttons);
    // No default button: Enter belongs to the description.
    for (QPushButton* b : {discard_, remind_, send_}) {
        // Buttons in a QDialog start out as auto-default, so the flag has to be cleared on each of
        // them.
        b->setAutoDefault(false);
        b->setDefault(false);
    }
    connect(send_, &QPushButton::clicked, this, [this] { sendNow(); });
    connect(remind_, &QPushButton::clicked, this, [this] { answer(VMRCrashReporter::Answer::RemindLater); });
    connect(discard_, &QPushButton::clicked, this, [this] { answer(VMRCrashReporter::Answer::Discard); });

    // The placeholder, where there is one, is selected: typing replaces it.
    const int at = description.indexOf(kCrashPlaceholder);
    QTextCursor cursor = description_->textCursor();
    // The first call moves the anchor as well; the second, with KeepAnchor, stretches the
    // selection from there. Without a placeholder the cursor just stands at the start.
    cursor.setPosition(at < 0 ? 0 : at);
    if (at >= 0)
        cursor.setPosition(at + int(kCrashPlaceholder.size()), QTextCursor::KeepAnchor);
    description_->setTextCursor(cursor);
    description_->setFocus();

    QScreen* screen = QGuiApplication::screenAt(QCursor::pos());
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    const QRect area = screen ? screen->availableGeometry() : QRect(0, 0, 1024, 768);
    // The margin counts only on small screens: an available height of 768 gives min(560, 708) =
    // 560, one of 600 gives 540.
    const QSize size(std::min(kPreferredWidth, area.width() - kScreenMargin), std::min(kPreferredHeight, area.height() - kScreenMargin));
    resize(size);
    move(area.center() - QPoint(size.width() / 2, size.height() / 2));
}

CrashReportWindow::~CrashReportWindow() = default;

VMRCrashReporter::Answer CrashReportWindow::ask()
{
    // Closing the window or pressing Escape rejects the dialog without passing through answer(),
    // so this value is what the caller then gets.
    answer_ = VMRCrashReporter::Answer::RemindLater;
    exec();
    return answer_;
}

QString CrashReportWindow::description() const { return description_->toPlainText(); }

void CrashReportWindow::sendNow()
{
    // Without a sender the window closes at once, and sending is left to whoever called ask().
    if (!sender_) {
        answer(VMRCrashReporter::Answer::Send);
        return;
    }
    // The answers wait while the report goes out.
    for (QPushButton* b : {discard_, remind_, send_})
        b->setEnabled(false);
    // Override cursors are stacked, so this call needs its restoreOverrideCursor() before any
    // alert or answer follows.
    QApplication::setOverrideCursor(Qt::WaitCursor);
    QString why;
    const bool sent = sender_(description(), &why);
    QApplication::restoreOverrideCursor();
    for (QPushButton* b : {discard_, remind_, send_})
        b->setEnabled(true);
    if (sent) {
        answer(VMRCrashReporter::Answer::Send);
        return;
    }
    // open() returns at once, and the alert deletes itself when closed. answer_ has not been
    // touched, so closing the window after a failed attempt still means RemindLater.
    auto* alert = new QMessageBox(QMessageBox::Warning, text("Crash report not sent"), text("The crash report was not sent."),
                                  QMessageBox::Ok, this);
    alert->setObjectName(QStringLiteral("crashReportNotSent"));
    alert->setInformativeText(why.isEmpty() ? text("It is kept, and offered again at the next start.")
                                            : why + QStringLiteral("\n\n") + text("It is kept, and offered again at the next start."));
    alert->setAttribute(Qt::WA_DeleteOnClose);
    alert->setWindowModality(Qt::WindowModal);
    alert->open();
}

void CrashReportWindow::answer(VMRCrashReporter::Answer a)
{
    answer_ = a;
    // Used for all three answers: ask() ignores the dialog's own result code and reads answer_.
    accept();
}
