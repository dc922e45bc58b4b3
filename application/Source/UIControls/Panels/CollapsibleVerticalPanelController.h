#pragma once
// A vertical stack of collapsible settings panels in a scrolling window. Keeps the document
// view and the panels fitted to the scroll area, lays the stack out again when a panel's
// content changes size (kSubviewSizeChanged), when the panel window resizes or is about to
// show, and can dock the window beside another one. Main thread.

#include "NotificationCenter.h"

#include <QObject>
#include <QPointer>
#include <QString>

class CollapsingViewController;
class GlimtraPropertiesPanelTracker;
class QScrollArea;
class VMRNSViewController;
class QWidget;

inline const QString kSubviewSizeChanged = QStringLiteral("kSubviewSizeChanged");

class CollapsibleVerticalPanelController : public QObject {
    Q_OBJECT
public:
    // What the window's frame adds to the stack's height when it is stretched to fit.
    static constexpr int kStretchExtraHeight = 19;
    static constexpr int kDockGap = 5;

    explicit CollapsibleVerticalPanelController(QObject* parent = nullptr);
    ~CollapsibleVerticalPanelController() override;

    // The outlets; set them, then call awakeFromNib().
    QWidget* settingsPanel = nullptr;
    QWidget* windowToDockAgainst = nullptr;
    QScrollArea* scrollView = nullptr;
    GlimtraPropertiesPanelTracker* tracker = nullptr;

    void awakeFromNib();
    bool stretchHeightToFit() const { return stretchHeightToFit_; }
    // YES lays the stack out at once and docks the window; NO only stores.
    void setStretchHeightToFit(bool flag);
    // Wraps the view controller in a panel and adds it at the bottom; nothing when the panel
    // cannot be built.
    void add(VMRNSViewController* controller, const QString& title);
    void repositionViews(bool animate);
    void adjustPartForPanel(CollapsingViewController* panel);
    QVariant selection() const { return {}; }
    bool isRefitting() const { return refitting_; }

    // The stack's document view.
    QWidget* documentView() const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void refitSubviews() { repositionViews(false); }

    bool stretchHeightToFit_ = false;
    bool refitting_ = false;
    NotificationCenter::Token sizeChangedToken_ = 0;
    NotificationCenter::Token aboutToShowToken_ = 0;
};

class QComboBox;
class QVariant;

namespace NSPopUpButtonVMR_Additions {
// The first item, in menu order, that represents an object equal to it; a null object or one
// that no item represents leaves no item selected.
void selectItemWithObject(QComboBox* popUp, const QVariant& object);
} // namespace NSPopUpButtonVMR_Additions
