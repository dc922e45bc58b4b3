#pragma once
// A preferences window built from pane objects: a toolbar with one selectable item (icon and
// label) per pane in pane order, the shown pane's view below it, the window titled with the
// pane's name and sized to its view (resizable along an axis only where the pane allows it).
// The controller owns its panes and its window. Main thread.

#include <QImage>
#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>

class QAction;
class QActionGroup;
class QStackedWidget;
class QToolBar;
class QWidget;

// What the window asks of a pane.
class PreferencePane {
public:
    virtual ~PreferencePane() = default;
    virtual QString paneName() const = 0;
    virtual QImage paneIcon() = 0;
    virtual QString paneToolTip() const = 0;
    virtual QWidget* paneView() = 0; // owned by the pane until the window takes it
    virtual bool allowsHorizontalResizing() const = 0;
    virtual bool allowsVerticalResizing() const = 0;
};

class PreferencesWindowController : public QObject {
    Q_OBJECT
public:
    PreferencesWindowController();
    ~PreferencesWindowController() override;

    QWidget* window() const { return window_.get(); }
    QToolBar* toolbar() const { return toolbar_; }
    QStringList panesOrder() const { return panesOrder_; }
    PreferencePane* pane(const QString& name) const;
    QString bundleExtension() const { return bundleExtension_; }
    QString searchPath() const { return searchPath_; }
    // The identifier of the selected toolbar item (the pane's name); empty when none.
    QString selectedItemIdentifier() const;
    void setSelectedItemIdentifier(const QString& identifier);

    virtual QStringList toolbarSelectableItemIdentifiers() const { return panesOrder_; }
    // Builds the window on first use, shows the last shown pane (the first pane at first) and
    // brings the window forward, centred the first time.
    virtual void showPreferencesWindow();
    // Shows the pane in the window; false when there is no such pane or it has no view.
    virtual bool loadPaneNamed(const QString& name);

protected:
    void addPane(std::unique_ptr<PreferencePane> pane); // a pane of the same name replaces the earlier one
    void buildWindow();

    bool debug_ = false;
    bool alwaysOpensCentered_ = true;
    bool alwaysShowsToolbar_ = false;
    QString bundleExtension_;
    QString searchPath_;
    QStringList panesOrder_;
    std::map<QString, std::unique_ptr<PreferencePane>> preferencePanes_;
    std::unique_ptr<QWidget> window_;
    QToolBar* toolbar_ = nullptr;
    QActionGroup* items_ = nullptr;
    QStackedWidget* stack_ = nullptr;
    QString shownPane_;
    bool centred_ = false;
};
