#include "VMRAlert.h"

#include "Threads.h"
#include "TitleRoom.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QEvent>
#include <QGridLayout>
#include <QGuiApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QSpacerItem>
#include <QWidget>

#include <optional>
#include <algorithm>
#include <atomic>
#include <list>
#include <memory>
#include <utility>

namespace {

std::atomic<VMRAlertPresenter*> installed{nullptr};
std::atomic<bool> quitting{false};

QPointer<QWidget>& mainWindow()
{
    static QPointer<QWidget> window;
    return window;
}

bool isCancelTitle(QString title)
{
    title.remove(u'&');
    return title.compare(QLatin1String("Cancel"), Qt::CaseInsensitive) == 0
        || title == QCoreApplication::translate("text", "Cancel") || title == QCoreApplication::translate("VMRAlert", "Cancel");
}

// The alert's Cancel button; -1 when it has none.
int cancelIndex(const QStringList& titles)
{
    const auto cancel = std::find_if(titles.begin(), titles.end(), isCancelTitle);
    return cancel == titles.end() ? -1 : int(cancel - titles.begin());
}

// The message boxes up now, with their kinds (main thread).
struct OpenAlert {
    QString kind;
    QPointer<QDialog> box;
    bool withdrawn = false;
};
std::list<OpenAlert>& openAlerts()
{
    static std::list<OpenAlert> open;
    return open;
}
// The alerts whose boxes were withdrawn, until their runModal() has read it.
QList<const VMRAlert*>& withdrawnAlerts()
{
    static QList<const VMRAlert*> withdrawn;
    return withdrawn;
}

// The windows setAside() moved off the screen, and where each stood.
struct SetAside {
    QPointer<QWidget> window;
    QPoint from;
};
std::list<SetAside>& setAsideWindows()
{
    static std::list<SetAside> aside;
    return aside;
}

// Where the window stands, or stood before it was set aside.
std::optional<QPoint> setAsideFrom(const QWidget* w)
{
    for (const SetAside& a : setAsideWindows())
        if (a.window == w)
            return a.from;
    return std::nullopt;
}

// Closes the box; its exec() ends (once any loop nested in it has) with the dismissed answer.
void withdrawBox(OpenAlert& open)
{
    open.withdrawn = true;
    if (open.box)
        open.box->reject();
}

// Keeps a holder the size of the widget it watches.
class FollowSize : public QObject {
public:
    QPointer<QWidget> holder;
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Resize && holder)
            holder->setFixedSize(static_cast<QWidget*>(watched)->size());
        return false;
    }
};

// The modal form: a message box with our buttons.
class MessageBoxPresenter : public VMRAlertPresenter {
public:
    int present(const VMRAlert& alert) override
    {
        if (quitting)
            return alert.dismissedIndex();
        // Owned here, but a child of the window it stands over: should that window be deleted
        // while the box is up (its owner ending it), the box goes with it and is not deleted twice.
        QPointer<QMessageBox> owned = new QMessageBox(VMRAlert::parentForAlerts());
        QMessageBox& box = *owned;
        box.setText(alert.messageText());
        box.setInformativeText(alert.informativeText());
        if (!alert.icon().isNull())
            box.setIconPixmap(alert.icon().pixmap(64, 64));
        const QStringList titles = alert.buttonTitles();
        QList<QAbstractButton*> buttons;
        QAbstractButton* cancel = nullptr;
        // Escape and closing the box answer with the dismiss button, and only with it: a second
        // button can be anything, moving files to the Trash among them.
        const int dismiss = alert.dismissButton() >= 0 ? alert.dismissButton() : cancelIndex(titles);
        for (qsizetype i = 0; i < titles.size(); ++i) {
            const bool isCancel = i == dismiss;
            const auto role = isCancel ? QMessageBox::RejectRole : i == 0 ? QMessageBox::AcceptRole : QMessageBox::ActionRole;
            // A title is plain text: an "&" in it is shown, not taken for a keyboard mnemonic.
            buttons.append(box.addButton(QString(titles[i]).replace(u'&', QStringLiteral("&&")), role));
            if (isCancel)
                cancel = buttons.last();
        }
        if (!buttons.isEmpty())
            box.setDefaultButton(qobject_cast<QPushButton*>(buttons.first()));
        box.setEscapeButton(cancel ? cancel : buttons.size() == 1 ? buttons.first() : nullptr);
        // The accessory sits in a holder of its size: a view laid out by hand (one that a
        // disclosure opens and closes) sets its own size, and the box's layout follows it.
        QWidget* accessory = alert.accessoryView();
        FollowSize follow;
        if (auto* grid = qobject_cast<QGridLayout*>(box.layout()); grid && accessory) {
            auto* holder = new QWidget(&box);
            accessory->setParent(holder);
            accessory->move(0, 0);
            accessory->show();
            holder->setFixedSize(accessory->size());
            follow.holder = holder;
            accessory->installEventFilter(&follow);
            grid->addWidget(holder, grid->rowCount(), 0, 1, grid->columnCount());
        }
        // Wide enough for the window manager to show the whole title (the application's name
        // where the box has none of its own): a short message with one button would otherwise
        // make a box whose title bar cuts its title down to a few letters.
        if (auto* grid = qobject_cast<QGridLayout*>(box.layout())) {
            const QString title = box.windowTitle().isEmpty() ? QGuiApplication::applicationDisplayName() : box.windowTitle();
            const QMargins m = grid->contentsMargins();
            const int room = TitleRoom::widthFor(box, title) - m.left() - m.right();
            grid->addItem(new QSpacerItem(room, 0, QSizePolicy::Fixed, QSizePolicy::Minimum), grid->rowCount(), 0, 1,
                          grid->columnCount());
        }
        // An alert that comes while another is up stands below and to the right of it, so that
        // both can be seen and neither title bar hides under the other.
        // One of its kind that is up gives this one its place.
        std::optional<QPoint> place;
        if (!alert.kind().isEmpty())
            for (OpenAlert& open : openAlerts())
                if (open.kind == alert.kind() && !open.withdrawn) {
                    if (open.box)
                        place = setAsideFrom(open.box).value_or(open.box->pos());
                    withdrawBox(open);
                }
        QWidget* under = nullptr;
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w != &box && w->isVisible() && qobject_cast<QMessageBox*>(w) && !setAsideFrom(w))
                under = w;
        if (place) {
            box.move(*place);
        } else if (under) {
            box.adjustSize();
            box.move(under->frameGeometry().topLeft() + QPoint(32, 32));
        }
        auto open = openAlerts().insert(openAlerts().end(), OpenAlert{alert.kind(), &box, false});
        box.exec();
        if (open->withdrawn)
            withdrawnAlerts().append(&alert);
        openAlerts().erase(open);
        if (!owned)
            return alert.dismissedIndex();
        const std::unique_ptr<QMessageBox> done(owned.data());
        // Given back before the box goes: the caller still reads it.
        if (follow.holder) {
            accessory->removeEventFilter(&follow);
            accessory->setParent(nullptr);
        }
        // Gone without a click (the application quitting): the Cancel button if there is one,
        // else the default button.
        QAbstractButton* clicked = box.clickedButton();
        return clicked ? std::max(0, int(buttons.indexOf(clicked))) : alert.dismissedIndex();
    }
};

bool headless()
{
    if (!qobject_cast<QApplication*>(QCoreApplication::instance()))
        return true;
    const QString platform = QGuiApplication::platformName();
    return platform == QLatin1String("offscreen") || platform == QLatin1String("minimal");
}

VMRAlertPresenter* defaultPresenter()
{
    if (headless()) {
        static ScriptedAlertPresenter scripted(
            qEnvironmentVariable("GLIMTRA_ALERT_ANSWERS").split(u'|', Qt::SkipEmptyParts));
        return &scripted;
    }
    static MessageBoxPresenter modal;
    return &modal;
}

} // namespace

// ---- ScriptedAlertPresenter ----

ScriptedAlertPresenter::ScriptedAlertPresenter(QStringList answers) : answers_(std::move(answers)) {}

void ScriptedAlertPresenter::setAnswers(QStringList answers)
{
    std::lock_guard lock(mutex_);
    answers_ = std::move(answers);
}

int ScriptedAlertPresenter::present(const VMRAlert& alert)
{
    std::lock_guard lock(mutex_);
    const QStringList buttons = alert.buttonTitles();
    int index = 0;
    if (!answers_.isEmpty()) {
        // "Title*" picks the first button whose title begins so (one that names a length).
        const QString wanted = answers_.takeFirst();
        index = -1;
        for (qsizetype i = 0; i < buttons.size() && index < 0; ++i)
            if (wanted.endsWith(u'*') ? buttons[i].startsWith(wanted.chopped(1)) : buttons[i] == wanted)
                index = int(i);
        if (index < 0) {
            ++unexpected_;
            index = 0;
        }
    } else {
        ++unexpected_;
    }
    QStringList accessoryTexts;
    if (const QWidget* view = alert.accessoryView()) {
        for (const QWidget* w : view->findChildren<QWidget*>()) {
            if (w->isHidden())
                continue;
            if (const auto* label = qobject_cast<const QLabel*>(w))
                accessoryTexts.append(label->text());
            else if (const auto* button = qobject_cast<const QAbstractButton*>(w))
                accessoryTexts.append(button->text());
        }
    }
    shown_.append({alert.messageText(), alert.informativeText(), buttons, buttons.value(index),
                   alert.icon().isNull() ? 0 : alert.icon().cacheKey(), accessoryTexts});
    return index;
}

QList<ScriptedAlertPresenter::Shown> ScriptedAlertPresenter::shown() const
{
    std::lock_guard lock(mutex_);
    return shown_;
}

int ScriptedAlertPresenter::unexpectedCount() const
{
    std::lock_guard lock(mutex_);
    return unexpected_;
}

// ---- VMRAlert ----

void VMRAlert::setMainWindow(QWidget* window) { mainWindow() = window; }

int VMRAlert::dismissedIndex() const
{
    if (dismissButton_ >= 0 && dismissButton_ < buttons_.size())
        return dismissButton_;
    return std::max(0, cancelIndex(buttons_));
}

QWidget* VMRAlert::parentForAlerts()
{
    if (!qobject_cast<QApplication*>(QCoreApplication::instance()))
        return nullptr;
    // A window that deletes itself once closed (an intro, a passing notice) may be closed while
    // what stands over it is still up, and would take it along: the window it stands over in
    // turn, or the main window, holds what is shown then.
    const auto lasting = [](QWidget* w) {
        while (w && w->testAttribute(Qt::WA_DeleteOnClose))
            w = w->parentWidget() ? w->parentWidget()->window() : nullptr;
        return w;
    };
    if (QWidget* modal = QApplication::activeModalWidget(); modal && lasting(modal->window()))
        return lasting(modal->window());
    QWidget* main = mainWindow();
    if (main && main->isVisible())
        return main;
    QWidget* active = lasting(QApplication::activeWindow());
    return active && active->isVisible() ? active : main;
}

void VMRAlert::raiseOpenAlerts()
{
    if (!qobject_cast<QApplication*>(QCoreApplication::instance()))
        return;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->isVisible() && w->isModal())
            w->raise();
    if (QWidget* modal = QApplication::activeModalWidget())
        modal->activateWindow();
}

void VMRAlert::dismissForQuit()
{
    quitting = true;
    if (!qobject_cast<QApplication*>(QCoreApplication::instance()))
        return;
    if (QWidget* popup = QApplication::activePopupWidget())
        popup->close();
    // Each ends its own nested event loop; its caller's code goes on with the dismissed answer.
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* dialog = qobject_cast<QDialog*>(w); dialog && dialog->isVisible() && dialog->isModal())
            dialog->reject();
}

bool VMRAlert::dismissingForQuit() { return quitting; }

void VMRAlert::withdraw(const QString& kind)
{
    if (!isMainThread()) {
        performOnMainThread([kind] { withdraw(kind); }, false);
        return;
    }
    for (OpenAlert& open : openAlerts())
        if (open.kind == kind && !open.withdrawn)
            withdrawBox(open);
}

void VMRAlert::setAside()
{
    if (!qobject_cast<QApplication*>(QCoreApplication::instance()))
        return;
    // Every modal window of ours: the alerts, and such as the hosting library's intro.
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (!w->isVisible() || !w->isModal() || setAsideFrom(w))
            continue;
        setAsideWindows().push_back({w, w->pos()});
        // Beyond every screen: a modal box that is hidden has ended its exec().
        const QRect all = w->screen() ? w->screen()->virtualGeometry() : QRect();
        w->move(all.left() - w->frameGeometry().width() - 4000, all.top());
    }
}

void VMRAlert::bringBack()
{
    bool any = false;
    for (const SetAside& a : std::exchange(setAsideWindows(), {}))
        if (a.window) {
            a.window->move(a.from);
            any = true;
        }
    if (any)
        raiseOpenAlerts();
}

bool VMRAlert::isUp(const QString& kind)
{
    return std::any_of(openAlerts().begin(), openAlerts().end(),
                       [&](const OpenAlert& open) { return open.kind == kind && !open.withdrawn; });
}

std::unique_ptr<VMRAlert> VMRAlert::alertWithMessageText(const QString& message, const QString& defaultButton,
                                                         const QString& alternateButton, const QString& otherButton,
                                                         const QString& informativeText)
{
    auto alert = std::make_unique<VMRAlert>();
    alert->setMessageText(message);
    alert->setInformativeText(informativeText);
    alert->addButtonWithTitle(defaultButton.isEmpty() ? QStringLiteral("OK") : defaultButton);
    if (!alternateButton.isEmpty())
        alert->addButtonWithTitle(alternateButton);
    if (!otherButton.isEmpty())
        alert->addButtonWithTitle(otherButton);
    alert->legacyReturns_ = true;
    return alert;
}

std::unique_ptr<VMRAlert> VMRAlert::alertWithError(const VMRError& error)
{
    auto alert = std::make_unique<VMRAlert>();
    alert->setMessageText(error.localizedDescription());
    QStringList info;
    if (!error.localizedFailureReason().isEmpty())
        info.append(error.localizedFailureReason());
    const QString suggestion = error.userInfo.value(kErrorRecoverySuggestionKey).toString();
    if (!suggestion.isEmpty())
        info.append(suggestion);
    alert->setInformativeText(info.join(u' '));
    alert->addButtonWithTitle(QStringLiteral("OK"));
    return alert;
}

void VMRAlert::setPresenter(VMRAlertPresenter* presenter) { installed.store(presenter); }

VMRAlertPresenter* VMRAlert::presenter()
{
    VMRAlertPresenter* p = installed.load();
    return p ? p : defaultPresenter();
}

int VMRAlert::runModal()
{
    int index = 0;
    auto show = [&] {
        // Whatever icon was set, the alert carries the application's.
        icon_ = QGuiApplication::windowIcon();
        index = presenter()->present(*this);
        withdrawn_ = withdrawnAlerts().removeAll(this) > 0;
    };
    if (isMainThread())
        show();
    else
        performOnMainThread(show, true);
    if (legacyReturns_)
        return index == 0 ? kAlertDefaultReturn : index == 1 ? kAlertAlternateReturn : kAlertOtherReturn;
    return kAlertFirstButtonReturn + index;
}
