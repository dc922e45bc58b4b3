#pragma once
// The main menu's key equivalents in every window of ours, as a global menu bar gives them.
// Qt fires a menu item's shortcut only while the window of its menu bar is shown and active,
// so a key pressed in the timer, the performance monitor, the presets editor or the status
// item's menu (or while the main window is hidden during a recording) would reach no item.
// Installed on the application, this takes a key press that has passed every control of its
// window unused and triggers the enabled item whose shortcut it is. A key a focused control
// uses itself (Ctrl+Z in a text field) never gets here; nothing acts while a modal dialog
// shows. Main thread.

#include <QList>
#include <QObject>
#include <QPointer>

class QAction;
class QKeyEvent;
class QWidget;

class MenuKeyEquivalents : public QObject {
    Q_OBJECT
public:
    explicit MenuKeyEquivalents(QObject* parent = nullptr);
    ~MenuKeyEquivalents() override;

    // A menu bar or menu whose items (and submenus' items) answer keys; not owned.
    void addMenus(QWidget* menuBarOrMenu);
    // The enabled item whose shortcut the key press is, after its menu has updated its items
    // as it does before it opens; null when none.
    QAction* actionForKey(const QKeyEvent& event) const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QList<QPointer<QWidget>> menus_;
};
