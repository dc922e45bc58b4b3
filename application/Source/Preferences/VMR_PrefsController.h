#pragma once
// The preferences window: a toolbar with one item per preference pane and the selected pane's
// view as content. The panes come from a list of pane descriptions ("PrincipalClass", "Icon",
// "Order", "AllowsHorizontalResizing", "AllowsVerticalResizing"); the window is made on first
// show, keeps its top edge when it takes a pane's size, allows only the resizing the pane allows,
// and remembers the last pane under a key of the current locale.
//
// Main thread.

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QVariantList>

class GenericPreferencesPaneController2;
class PreferencesController;
class QAction;
class QMainWindow;
class QToolBar;
class QWidget;

class VMR_PrefsControllerDelegate {
public:
    virtual ~VMR_PrefsControllerDelegate() = default;
    virtual void placePreferencesWindow(QWidget* window) = 0;
    virtual void prefsWindowClosed() = 0;
};

class VMR_PrefsController : public QObject {
public:
    // Raises VMRException for a description without class, a class nobody registered or one
    // that is no pane: errors of the application's own pane list.
    VMR_PrefsController(const QVariantList& panes, PreferencesController* controller);
    ~VMR_PrefsController() override;

    // The pane list of the application's resources ("Preferences.json"); empty when unreadable.
    static QVariantList applicationPaneList();
    // "<bundle identifier>_Preferences_Last_Pane_Defaults_Key_<locale>".
    static QString lastPaneKey();

    void activatePane(const QVariantMap& description, PreferencesController* controller);
    void showPreferencesWindow();
    void showPreferencePane(const QString& name);
    bool loadPreferencePaneNamed(const QString& name) { return loadPrefsPaneNamed(name, true); }
    bool loadPrefsPaneNamed(const QString& name, bool display);
    void createPreferencesWindow() { createPreferencesWindowAndDisplay(true); }
    void createPreferencesWindowAndDisplay(bool display);
    void destroyPreferencesWindow();
    void prefsToolbarItemClicked(const QString& identifier);

    QStringList loadedPanes() const { return panes_.keys(); }
    GenericPreferencesPaneController2* controllerWithClassname(const QString& className) const;
    QMainWindow* preferencesWindow() const;
    QToolBar* toolbar() const { return toolbar_; }
    QStringList panesOrder() const { return panesOrder_; }
    void setPanesOrder(const QStringList& names);
    void setPanesOrderAutomatically();

    void setAlwaysShowsToolbar(bool on) { alwaysShowsToolbar_ = on; }
    bool alwaysShowsToolbar() const { return alwaysShowsToolbar_; }
    void setAlwaysOpensCentered(bool on) { alwaysOpensCentered_ = on; }
    bool alwaysOpensCentered() const { return alwaysOpensCentered_; }
    void setUsesTexturedWindow(bool on) { usesTexturedWindow_ = on; }
    bool usesTexturedWindow() const { return usesTexturedWindow_; }
    void setDelegate(VMR_PrefsControllerDelegate* delegate) { delegate_ = delegate; }
    VMR_PrefsControllerDelegate* delegate() const { return delegate_; }

    // The window was closed by the user (hidden, kept for the next show).
    void windowWillClose();

private:
    void createPrefsToolbar();
    bool toolbarShown() const;

    QPointer<QMainWindow> window_;
    QHash<QString, GenericPreferencesPaneController2*> panes_; // owned
    QStringList panesOrder_;
    QToolBar* toolbar_ = nullptr;
    QHash<QString, QAction*> toolbarItems_;
    bool usesTexturedWindow_ = false;
    bool alwaysShowsToolbar_ = true;
    bool alwaysOpensCentered_ = true;
    VMR_PrefsControllerDelegate* delegate_ = nullptr;
};
