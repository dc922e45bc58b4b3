#pragma once
// The main menu's key equivalents in every window of ours, as a global menu bar gives them.
// Qt fires a menu item's shortcut only in a window its action belongs to, so a key pressed in
// the timer, the performance monitor or the presets editor (or while the main window is hidden
// during a recording) would reach no item: each window of ours is given the menu bar's items as
// it becomes active, and Qt's own shortcut map does the rest (a key a focused control uses
// itself, Ctrl+Z in a text field, stays with it). A modal alert or dialog is given none: only
// the items served in alerts (the recording's hot keys) act while one has the focus. A pop-up menu never becomes the active window, and Qt dispatches no shortcut
// of another menu there; in the registered menus, open as pop-ups, a key press is matched here
// against the items. Main thread.

#include <QList>
#include <QObject>
#include <QPointer>

#include <memory>

class QAction;
class QKeyEvent;
class QWidget;
class QWindow;

class MenuKeyEquivalents : public QObject {
    Q_OBJECT
public:
    explicit MenuKeyEquivalents(QObject* parent = nullptr);
    ~MenuKeyEquivalents() override;

    // A menu bar or menu whose items (and submenus' items) answer keys; not owned. A menu
    // bar's items go to every window of ours.
    void addMenus(QWidget* menuBarOrMenu);
    // The enabled item whose shortcut the key press is, after its menu has updated its items
    // as it does before it opens; null when none.
    QAction* actionForKey(const QKeyEvent& event) const;
    // Items whose shortcuts act in a modal alert or dialog of ours too; not owned.
    void serveInAlerts(const QList<QAction*>& items);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void windowActivated(QWindow* window);
    void watchPopups(QWidget* menuBarOrMenu);
    static QAction* matching(const QKeyEvent& event, const QList<QAction*>& items);

    // The application's filter for the keys pressed in a modal window of ours.
    class AlertKeys : public QObject {
    public:
        QList<QPointer<QAction>> items;
        bool eventFilter(QObject* watched, QEvent* event) override;
    };

    QList<QPointer<QWidget>> menus_;
    QList<QPointer<QWidget>> menuBars_;
    std::unique_ptr<AlertKeys> alertKeys_;
};
