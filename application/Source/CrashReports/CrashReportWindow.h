#pragma once
// The crash report window: what happened, the user's own description (editable, the
// placeholder selected so that typing replaces it), the report that goes with it (read-only,
// scrolled) and the three answers. It fits the screen it opens on, down to 1024 x 768, with its
// buttons always in view; Enter types a new line in the description and never sends.
// Main thread.

#include "VMRCrashReporter.h"

#include <QDialog>

class QLabel;
class QPlainTextEdit;
class QPushButton;

class CrashReportWindow : public QDialog {
    Q_OBJECT
public:
    CrashReportWindow(const QString& description, const QString& logString, QWidget* parent = nullptr);
    ~CrashReportWindow() override;

    // Send sends through it while the window shows: a failure is told in an alert over the
    // window, which stays open for another answer. Without one, Send only answers.
    void setSender(VMRCrashReporter::SendNow send) { sender_ = std::move(send); }
    // Shows the window and waits for an answer; closing it is "Remind Me Later".
    VMRCrashReporter::Answer ask();
    QString description() const;

    QLabel* messageLabel() const { return message_; }
    QPlainTextEdit* descriptionField() const { return description_; }
    QPlainTextEdit* reportField() const { return report_; }
    QPushButton* sendButton() const { return send_; }
    QPushButton* remindButton() const { return remind_; }
    QPushButton* discardButton() const { return discard_; }

private:
    void answer(VMRCrashReporter::Answer a);
    void sendNow();

    QLabel* message_ = nullptr;
    QPlainTextEdit* description_ = nullptr;
    QPlainTextEdit* report_ = nullptr;
    QPushButton* send_ = nullptr;
    QPushButton* remind_ = nullptr;
    QPushButton* discard_ = nullptr;
    VMRCrashReporter::Answer answer_ = VMRCrashReporter::Answer::RemindLater;
    VMRCrashReporter::SendNow sender_;
};
