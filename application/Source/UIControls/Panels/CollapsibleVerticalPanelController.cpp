/*
 * Stacks collapsible panels from the top down in a scroll area and, on request, sizes and places
 * their window beside another. The tracker's controller list is the stack: add() puts a wrapped
 * panel there, and repositionViews() reads heights from it and hands each panel its top and width.
 * Size notifications, window resizes and the about-to-show notification all end in that one layout
 * method, which ignores calls made while it is running. The outlets must be set before
 * awakeFromNib(), which installs the event filter and the observer.
 */
#include "CollapsibleVerticalPanelController.h"

#include "CollapsingViewController.h"
#include "GlimtraPropertiesPanelTracker.h"
#include "Log.h"
#include "VMRNoAnimationPanel.h"

#include <QComboBox>
#include <QEvent>
#include <QScrollArea>
#include <QScreen>
#include <QScrollBar>
#include <QStyle>
#include <QTimer>

CollapsibleVerticalPanelController::CollapsibleVerticalPanelController(QObject* parent) : QObject(parent) {}

// Both observer callbacks capture this, so they must be gone before the object is.
CollapsibleVerticalPanelController::~CollapsibleVerticalPanelController()
{
    NotificationCenter::defaultCenter().removeObserver(sizeChangedToken_);
    NotificationCenter::defaultCenter().removeObserver(aboutToShowToken_);
}

QWidget* CollapsibleVerticalPanelController::documentView() const
{
    if (!scrollView)
        return nullptr;
    if (!scrollView->widget()) {
        auto* doc = new QWidget;
        doc->setObjectName(QStringLiteral("documentView"));
        // repositionViews() sets the document's geometry itself; a resizable widget would be
        // resized by the scroll area as well.
        scrollView->setWidgetResizable(false);
        scrollView->setWidget(doc);
    }
    return scrollView->widget();
}

void CollapsibleVerticalPanelController::awakeFromNib()
{
    if (scrollView) {
        scrollView->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        documentView();
    }
    if (settingsPanel) {
        settingsPanel->installEventFilter(this);
        aboutToShowToken_ = NotificationCenter::defaultCenter().addObserver(
            kWindowAboutToShow, settingsPanel, [this](const Notification&) { repositionViews(false); });
    }
    if (tracker) {
        QPointer<GlimtraPropertiesPanelTracker> t = tracker;
        // Runs once control is back in the event loop, after the delegate below is set. The timer
        // is dropped if this controller dies first, and the guarded pointer covers a tracker that
        // does.
        QTimer::singleShot(0, this, [t] {
            if (t)
                t->addBindings();
        });
        tracker->setDelegate(this);
    }
}

bool CollapsibleVerticalPanelController::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == settingsPanel && event->type() == QEvent::Resize)
        refitSubviews();
    return false;
}

// The request is good for one docking: repositionViews() clears the flag once it has placed the
// window. Until there is a scroll area and a window to dock against, it stays pending.
void CollapsibleVerticalPanelController::setStretchHeightToFit(bool flag)
{
    stretchHeightToFit_ = flag;
    if (flag)
        repositionViews(false);
}

void CollapsibleVerticalPanelController::add(VMRNSViewController* controller, const QString& title)
{
    CollapsingViewController* panel = CollapsingViewController::collapsingView(controller, title, this);
    if (!panel)
        return;
    VMR_LOG_INFO(Application, "Listening to %@ for kSubviewSizeChanged", title);
    // One registration serves every panel: each post lays the whole stack out once.
    if (!sizeChangedToken_)
        sizeChangedToken_ = NotificationCenter::defaultCenter().addObserver(
            kSubviewSizeChanged, nullptr, [this](const Notification&) { repositionViews(false); }, true);
    adjustPartForPanel(panel);
    if (tracker)
        tracker->addController(panel);
    if (QWidget* doc = documentView()) {
        // Giving a widget a new parent hides it, so it has to be shown again.
        panel->view()->setParent(doc);
        panel->view()->show();
    }
}

void CollapsibleVerticalPanelController::adjustPartForPanel(CollapsingViewController* panel)
{
    if (!panel || !settingsPanel)
        return;
    QWidget* v = panel->view();
    v->resize(settingsPanel->width(), v->height());
}

void CollapsibleVerticalPanelController::repositionViews(bool animate)
{
    if (refitting_)
        return;
    // Resizing the window below sends a resize event through eventFilter() back into this method;
    // the flag stops that recursion. The guard object clears it on every way out, including the
    // early return without a scroll area.
    refitting_ = true;
    struct Clear {
        bool& flag;
        ~Clear() { flag = false; }
    } clear{refitting_};

    QList<CollapsingViewController*> panels;
    if (tracker)
        for (VMRNSViewController* c : tracker->controllers())
            if (auto* panel = qobject_cast<CollapsingViewController*>(c))
                panels.append(panel);
    int stack = 0;
    for (auto* p : panels)
        stack += p->currentHeight();

    QWidget* window = scrollView ? scrollView->window() : nullptr;
    if (stretchHeightToFit_ && window && windowToDockAgainst) {
        // Top-aligned with the dock window's frame, just to its right; never taller than the
        // screen below that top (the stack scrolls then).
        const QRect dock = windowToDockAgainst->frameGeometry();
        const int width = settingsPanel ? settingsPanel->minimumWidth() : window->width();
        int height = stack + kStretchExtraHeight;
        if (const QScreen* screen = windowToDockAgainst->screen()) {
            const int frame = window->frameGeometry().height() - window->height();
            // With a stack of 900, a usable screen ending at 800, a dock top of 100 and 28 of
            // window frame, the wanted 919 is cut to 800 - 100 - 28 = 672. The 1 is added because
            // QRect::bottom() is the last row inside.
            height = std::max(kStretchExtraHeight, std::min(height, screen->availableGeometry().bottom() + 1 - dock.y() - frame));
        }
        window->resize(width, height);
        // Where the screen has no room on the right, on the left; else as far right as it goes.
        int x = dock.x() + dock.width() + kDockGap;
        if (const QScreen* screen = windowToDockAgainst->screen()) {
            const QRect avail = screen->availableGeometry();
            // resize() sets the inside of the window but move() places its frame, so the frame's
            // own width is added.
            const int outer = window->frameGeometry().width() - window->width() + width;
            // For a dock at x 100, 400 wide, and an outer width of 250 on a screen spanning 0 to
            // 700: the right side would end at 505 + 250 = 755, the left would start at -155, so
            // the window goes to 700 - 250 = 450.
            if (x + outer > avail.right() + 1)
                x = dock.x() - kDockGap - outer >= avail.left() ? dock.x() - kDockGap - outer : avail.right() + 1 - outer;
        }
        window->move(x, dock.y());
        window->update();
        stretchHeightToFit_ = false;
    }
    if (!scrollView)
        return;
    // This is the viewport without scroll bars, so the result does not depend on whether a bar is
    // showing now. At 300 by 400 with a stack of 500 and a bar 15 wide, the panels get a width of
    // 285.
    const QSize b = scrollView->maximumViewportSize();
    int width = b.width();
    if (stack > b.height())
        width = b.width() - scrollView->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, scrollView->verticalScrollBar());
    if (QWidget* doc = documentView())
        doc->setGeometry(0, 0, width, std::max(b.height(), stack));

    int top = 0;
    // Each panel answers its final height even while it is still moving, so heights of 120, 20 and
    // 80 give tops of 0, 120 and 140.
    for (auto* p : panels)
        top += p->repositionWithTopAt(unsigned(top), animate, width);

    if (window) {
        // A small shrink and grow makes the window lay its views out again.
        const QRect g = window->geometry();
        window->setGeometry(g.adjusted(1, 0, -1, 0));
        window->setGeometry(g);
    }
}

namespace NSPopUpButtonVMR_Additions {

void selectItemWithObject(QComboBox* popUp, const QVariant& object)
{
    if (!popUp)
        return;
    // An item without data yields an invalid variant, which would compare equal to an invalid
    // object; testing first keeps such an item from being selected.
    if (!object.isValid() || object.isNull()) {
        popUp->setCurrentIndex(-1);
        return;
    }
    for (int i = 0; i < popUp->count(); ++i) {
        if (popUp->itemData(i) == object) {
            VMR_LOG_VERBOSE(Application, "Selecting item at index %ld", long(i));
            popUp->setCurrentIndex(i);
            return;
        }
    }
    popUp->setCurrentIndex(-1);
}

} // namespace NSPopUpButtonVMR_Additions
