#pragma once
// The alert that every part of the system shows: a message, an informative text, up to three
// buttons, optionally a view of the caller's under the text, and always the application's icon. An alert is shown through the process's presenter:
// a modal QMessageBox normally; a ScriptedAlertPresenter in tests and headless runs, which
// answers from a list of button titles. Without a presenter of its own, a process whose Qt
// platform is "offscreen" or "minimal" (or that has no GUI application) answers by script from
// the environment variable GLIMTRA_ALERT_ANSWERS (button titles separated by "|"), or with the
// first button. Main thread: runModal() from another thread runs the alert on the main thread and
// waits.
//
// Parent: the modal form is a child of the window the alert belongs to (an open dialog or alert,
// else the main window set with setMainWindow(), else the active window), so that the window
// manager keeps it above that window and raising that window raises the alert with it (where no
// window manager does, raiseOpenAlerts() after raising one of ours).
// Closing: Escape, the window's close button and a quit answer with the alert's dismiss button:
// the one set with setDismissButton(), else its Cancel button; an alert with neither and more than
// one button cannot be closed without a click (a quit then answers with its first button).
// Quitting: dismissForQuit() closes every open modal alert and dialog, each answering as closing
// it answers, and from then on an alert answers so at once.
// Kinds: an alert given a kind (setKind()) is the only one of it on the screen. One that comes
// while another of its kind is up takes its place: the old one is withdrawn (closed, answering
// as closing it answers, withdrawn() true) and the new one stands where it stood. withdraw()
// closes the alert of a kind whose subject has gone (the take a question asked about has
// ended); its caller sees withdrawn() and acts on nothing. Repeated notices ("Nothing was
// recorded", one per stopped take) thus never pile up, and a question never outlives its subject.

#include "VMRException.h"

#include <QIcon>
#include <QList>
#include <QString>
#include <QStringList>

#include <memory>
#include <mutex>

class QWidget;
class VMRAlert;

class VMRAlertPresenter {
public:
    virtual ~VMRAlertPresenter() = default;
    // Shows the alert until the user picks a button; answers its index (0 for the first).
    virtual int present(const VMRAlert& alert) = 0;
};

class ScriptedAlertPresenter : public VMRAlertPresenter {
public:
    struct Shown {
        QString messageText;
        QString informativeText;
        QStringList buttons;
        QString answer;
        qint64 iconCacheKey = 0;
        // The texts of the accessory view's labels and buttons that are not hidden.
        QStringList accessoryTexts;
    };

    explicit ScriptedAlertPresenter(QStringList answers = {});
    // Each alert takes the next answer (one ending in "*" picks the first button whose title
    // begins with the rest); an answer that is not among its buttons, or an alert
    // after the answers ran out, gets the first button and is counted in unexpectedCount().
    void setAnswers(QStringList answers);
    int present(const VMRAlert& alert) override;

    QList<Shown> shown() const;
    int unexpectedCount() const;

private:
    mutable std::mutex mutex_;
    QStringList answers_;
    QList<Shown> shown_;
    int unexpected_ = 0;
};

class VMRAlert {
public:
    enum class Style { Warning, Informational, Critical };

    // Answers of runModal() for buttons added with addButtonWithTitle().
    static constexpr int kAlertFirstButtonReturn = 1000;
    static constexpr int kAlertSecondButtonReturn = 1001;
    static constexpr int kAlertThirdButtonReturn = 1002;
    // Answers for alerts made with alertWithMessageText().
    static constexpr int kAlertDefaultReturn = 1;
    static constexpr int kAlertAlternateReturn = 0;
    static constexpr int kAlertOtherReturn = -1;

    VMRAlert() = default;

    // Buttons in the order default, alternate, other; empty titles leave a button out (an empty
    // default becomes "OK").
    static std::unique_ptr<VMRAlert> alertWithMessageText(const QString& message, const QString& defaultButton,
                                                          const QString& alternateButton, const QString& otherButton,
                                                          const QString& informativeText);
    // The error's description as message, its failure reason and recovery suggestion as
    // informative text, one "OK" button.
    static std::unique_ptr<VMRAlert> alertWithError(const VMRError& error);

    void setMessageText(const QString& text) { messageText_ = text; }
    QString messageText() const { return messageText_; }
    void setInformativeText(const QString& text) { informativeText_ = text; }
    QString informativeText() const { return informativeText_; }
    void addButtonWithTitle(const QString& title) { buttons_.append(title); }
    QStringList buttonTitles() const { return buttons_; }
    void setIcon(const QIcon& icon) { icon_ = icon; }
    QIcon icon() const { return icon_; }
    void setAlertStyle(Style style) { style_ = style; }
    Style alertStyle() const { return style_; }
    // Shown under the texts while the alert runs; lent, not owned: the caller keeps it (and reads
    // it) after runModal().
    void setAccessoryView(QWidget* view) { accessory_ = view; }
    QWidget* accessoryView() const { return accessory_; }
    // The button (index, 0 for the first) that closing the alert answers with; -1: its Cancel
    // button, if any.
    void setDismissButton(int index) { dismissButton_ = index; }
    int dismissButton() const { return dismissButton_; }
    // The index closing the alert answers with (see the top of this file).
    int dismissedIndex() const;
    // See Kinds at the top of this file; empty: no kind, any number may be up. Answers the alert
    // itself, so that a notice is made, given its kind and shown in one statement.
    VMRAlert& setKind(const QString& kind)
    {
        kind_ = kind;
        return *this;
    }
    QString kind() const { return kind_; }
    // After runModal(): the program closed the alert (withdraw(), or one of its kind took its
    // place); the user answered nothing.
    bool withdrawn() const { return withdrawn_; }

    // Puts the application's icon on the alert, shows it and answers the button that ended it.
    int runModal();

    // The process's presenter; nullptr restores the default. Not owned.
    static void setPresenter(VMRAlertPresenter* presenter);
    static VMRAlertPresenter* presenter();

    // The window alerts belong to when no dialog is open; not owned (a deleted one is forgotten).
    static void setMainWindow(QWidget* window);
    // The window a modal alert or dialog shown now belongs to; null when none is shown.
    static QWidget* parentForAlerts();
    // Puts the open modal alerts and dialogs back in front after a window of ours was raised:
    // without a window manager nothing else keeps them above the window they block.
    static void raiseOpenAlerts();
    // Main thread; see the top of this file.
    static void dismissForQuit();
    static bool dismissingForQuit();
    // Closes the alert of that kind that is up, if any (see Kinds above). Main thread.
    static void withdraw(const QString& kind);
    // Whether an alert of that kind is up now. Main thread.
    static bool isUp(const QString& kind);
    // The alerts and other modal windows of ours up now step off the screen (still up, still
    // waiting for their answers) while a take records with the program's windows hidden, so
    // that they are not in its picture; bringBack() puts them where they stood. Alerts shown
    // meanwhile stay on the screen. Main thread.
    static void setAside();
    static void bringBack();

private:
    QString messageText_;
    QString informativeText_;
    QStringList buttons_;
    QIcon icon_;
    Style style_ = Style::Warning;
    QWidget* accessory_ = nullptr;
    int dismissButton_ = -1;
    bool legacyReturns_ = false;
    QString kind_;
    bool withdrawn_ = false;
};
