/*
 * Keeps a list of tab records beside the pages of a stacked widget and ties a tab's place in that
 * list to a segment of a segmented control. Adding goes through the controller, which checks its
 * input, notes the segment number for the name and hands the view to the stack. Choosing runs the
 * other way: the control's action brings a selected tag, the tag serves as list index, and the
 * view found there becomes the current page. The outlets must be set before awakeFromNib()
 * connects them.
 */
#include "VMRTabView.h"

#include "VMRException.h"
#include "VMRSegmentedControl.h"

void VMRTabView::setTabFromTag(const NSSegmentedControl* sender)
{
    if (!sender)
        return;
    const int tag = sender->selectedTag();
    if (tag >= 0 && tag < numberOfTabViewItems())
        selectTabViewItemAtIndex(tag);
}

// The list holds the only lasting reference to the item, so the returned pointer is valid until
// the item is removed.
NSTabViewItem* VMRTabView::addTabItem(QWidget* view, const QString& name)
{
    auto item = std::make_shared<NSTabViewItem>();
    item->identifier = name;
    item->label = name;
    item->view = view;
    items_.append(item);
    addWidget(view);
    return item.get();
}

QList<NSTabViewItem> VMRTabView::tabViewItems() const
{
    QList<NSTabViewItem> out;
    for (const auto& i : items_)
        out.append(*i);
    return out;
}

NSTabViewItem* VMRTabView::tabViewItemAtIndex(int index)
{
    return index >= 0 && index < items_.size() ? items_[index].get() : nullptr;
}

void VMRTabView::removeTabViewItem(const QString& identifier)
{
    for (int i = 0; i < items_.size(); ++i) {
        if (items_[i]->identifier == identifier) {
            if (items_[i]->view)
                removeWidget(items_[i]->view);
            items_.removeAt(i);
            return;
        }
    }
}

// Goes by widget, not by page number: a destroyed view leaves the stack, but its record stays.
// With views A, B, C and A destroyed, C is still item 2 here but page 1 of the stack.
void VMRTabView::selectTabViewItemAtIndex(int index)
{
    if (index >= 0 && index < items_.size() && items_[index]->view)
        setCurrentWidget(items_[index]->view);
}

VMRTabViewController::VMRTabViewController(QObject* parent) : QObject(parent) { setResizeTabsToFit(false); }

void VMRTabViewController::awakeFromNib()
{
    if (!tabView)
        throw VMRException(QStringLiteral("Arg"), QStringLiteral("No tab view supplied. Cannot control something with nothing"));
    if (segment) {
        segment->setChoosesTabs(true);
        connect(segment, &NSSegmentedControl::action, tabView, &VMRTabView::setTabFromTag, Qt::UniqueConnection);
    }
}

void VMRTabViewController::setResizeTabsToFit(bool flag)
{
    if (tabView)
        tabView->setDelegate(flag ? this : nullptr);
    resizeTabsToFit_ = flag;
}

void VMRTabViewController::addTabItem(QWidget* view, const QString& name, const QImage& icon)
{
    const QSize size = view ? view->size() : QSize();
    if (name.isNull())
        throw VMRException(QStringLiteral("Tabs"), QStringLiteral("You must specify a name when adding items"));
    if (!tabView)
        throw VMRException(QStringLiteral("Tabs"), QStringLiteral("You must have a tabItem defined (outlet) for this to work"));
    // A null view gives QSize(), which is -1 by -1 and so needs its own test.
    if (!view || size == QSize(0, 0))
        throw VMRException(QStringLiteral("Tabsr"), QStringLiteral("View has zero size - it'll not work right"));
    tabDictionaries_.insert(name, QVariantMap{{QStringLiteral("size"), size},
                                              {QStringLiteral("name"), name},
                                              {QStringLiteral("index"), lastUsedSegment_}});
    NSTabViewItem* item = tabView->addTabItem(view, name);
    item->identifier = name;
    if (!icon.isNull() && segment)
        segment->setImage(icon, lastUsedSegment_);
    ++lastUsedSegment_;
}

void VMRTabViewController::selectTabItem(const QString& name)
{
    if (!tabDictionaries_.contains(name) || !segment)
        return;
    segment->setSelected(true, tabDictionaries_.value(name).toMap().value(QStringLiteral("index")).toInt());
}

void VMRTabViewController::removeExistingTabs()
{
    if (!tabView)
        return;
    // The loop runs over copies, so removing items does not disturb it.
    for (const NSTabViewItem& item : tabView->tabViewItems())
        tabView->removeTabViewItem(item.identifier);
}
