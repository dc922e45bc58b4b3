#pragma once
// A tab view whose tabs are chosen by a segmented control, and the controller that adds tabs
// to both; the advanced settings ("Capture", "Microphone and Computer audio", "Output
// settings"). Main thread.

#include <QImage>
#include <QPointer>
#include <QStackedWidget>
#include <QVariantMap>

class NSSegmentedControl;

// One tab: its view, identifier and label.
struct NSTabViewItem {
    QString identifier;
    QString label;
    QPointer<QWidget> view;
};

class VMRTabView : public QStackedWidget {
    Q_OBJECT
public:
    using QStackedWidget::QStackedWidget;

    // Selects the tab at the sender's selected tag when there is one; else nothing.
    void setTabFromTag(const NSSegmentedControl* sender);
    NSTabViewItem* addTabItem(QWidget* view, const QString& name);
    int numberOfTabViewItems() const { return int(items_.size()); }
    QList<NSTabViewItem> tabViewItems() const;
    NSTabViewItem* tabViewItemAtIndex(int index);
    void removeTabViewItem(const QString& identifier);
    void selectTabViewItemAtIndex(int index);
    int indexOfSelectedTabViewItem() const { return currentIndex(); }
    QObject* delegate() const { return delegate_; }
    void setDelegate(QObject* delegate) { delegate_ = delegate; }

private:
    QList<std::shared_ptr<NSTabViewItem>> items_;
    QPointer<QObject> delegate_;
};

class VMRTabViewController : public QObject {
    Q_OBJECT
public:
    explicit VMRTabViewController(QObject* parent = nullptr);

    // Outlets.
    NSSegmentedControl* segment = nullptr;
    VMRTabView* tabView = nullptr;

    // Throws "Arg" when the tab view is not connected.
    void awakeFromNib();
    QVariantMap tabDictionaries() const { return tabDictionaries_; }
    void setTabDictionaries(const QVariantMap& d) { tabDictionaries_ = d; }
    bool resizeTabsToFit() const { return resizeTabsToFit_; }
    void setResizeTabsToFit(bool flag);
    // Throws "Tabs" (no name, no tab view) or "Tabsr" (a zero-sized view); nothing is added
    // then. The tab's segment is its place in the order of adding.
    void addTabItem(QWidget* view, const QString& name, const QImage& icon = QImage());
    // Selects the segment of the named tab; an unknown name does nothing.
    void selectTabItem(const QString& name);
    void removeExistingTabs();
    int lastUsedSegment() const { return lastUsedSegment_; }

private:
    int lastUsedSegment_ = 0;
    bool resizeTabsToFit_ = false;
    QVariantMap tabDictionaries_;
};
