/*
 * Chooses one process-wide wrapper by system version and drives the shared preview panel through
 * it. The older wrapper pushes a URL list into the panel; the newer one stores the list under a
 * lock and lets the panel pull the items back through the data-source calls. Queries and closing
 * test that the panel exists first, because asking for it would create it.
 */
#include "VMRQuickLook.h"

#include "Log.h"
#include "Utils.h"

#include <QApplication>

namespace {

std::unique_ptr<VMRQuickLook>& shared()
{
    static std::unique_ptr<VMRQuickLook> instance;
    return instance;
}

// The panel is a window of ours: it needs the widget application.
bool panelAvailable() { return qobject_cast<QApplication*>(QCoreApplication::instance()) != nullptr; }

} // namespace

VMRQuickLook* VMRQuickLook::quickLook()
{
    if (!shared()) {
        const Version v = Utils::systemVersion();
        // 10.5 fails both tests and gets the older wrapper; 10.6 passes on the minor number and
        // 11.0 on the major alone.
        if (v.major() > 10 || (v.major() == 10 && v.minor() >= 6))
            shared() = SnowLeopardQuickLook::create();
        else
            shared() = std::make_unique<LeopardQuickLook>();
    }
    return shared().get();
}

void VMRQuickLook::resetQuickLook() { shared().reset(); }

// --- LeopardQuickLook

LeopardQuickLook::LeopardQuickLook() { loadlQLOK_ = panelAvailable(); }

void LeopardQuickLook::showURLS(const QList<QUrl>& urls)
{
    if (!loadlQLOK_) {
        VMR_LOG_INFO(Shared, "Quicklook Not available");
        return;
    }
    PreviewPanel* panel = PreviewPanel::sharedPreviewPanel();
    // With no data source, a later reloadData() returns at once and leaves this list in place.
    panel->setDataSource(nullptr);
    panel->setURLs(urls, 0);
    if (!panel->isOpen())
        panel->makeKeyAndOrderFront();
}

bool LeopardQuickLook::open()
{
    if (!loadlQLOK_) {
        VMR_LOG_INFO(Shared, "Quicklook Not available");
        return false;
    }
    return PreviewPanel::sharedPreviewPanelExists() && PreviewPanel::sharedPreviewPanel()->isOpen();
}

void LeopardQuickLook::close()
{
    if (!loadlQLOK_) {
        VMR_LOG_INFO(Shared, "Quicklook Not available");
        return;
    }
    if (open())
        PreviewPanel::sharedPreviewPanel()->orderOut();
}

// --- SnowLeopardQuickLook

std::unique_ptr<SnowLeopardQuickLook> SnowLeopardQuickLook::create()
{
    if (!panelAvailable()) {
        VMR_LOG_INFO(Shared, "Failed to load the QuickLookUI");
        return nullptr;
    }
    return std::unique_ptr<SnowLeopardQuickLook>(new SnowLeopardQuickLook);
}

SnowLeopardQuickLook::~SnowLeopardQuickLook()
{
    // Detach only if the panel still points here: it must not keep a dangling source, nor lose one
    // that somebody else has set.
    if (PreviewPanel::sharedPreviewPanelExists() && PreviewPanel::sharedPreviewPanel()->dataSource() == this)
        PreviewPanel::sharedPreviewPanel()->setDataSource(nullptr);
}

void SnowLeopardQuickLook::showURLS(const QList<QUrl>& urls)
{
    {
        std::lock_guard guard(lock_);
        previewItems_ = urls;
    }
    // Read before the panel is touched, as it decides between hiding and showing below. A call
    // with different URLs while the panel is visible therefore also hides it.
    const bool wasShowing = PreviewPanel::sharedPreviewPanelExists() && PreviewPanel::sharedPreviewPanel()->isVisible();
    PreviewPanel* panel = PreviewPanel::sharedPreviewPanel();
    panel->setDataSource(this);
    panel->updateController();
    // Needs the new list and data source in place, since it calls back into this object for the
    // count and each item.
    panel->reloadData();
    if (wasShowing)
        panel->orderOut();
    else
        panel->makeKeyAndOrderFront();
}

bool SnowLeopardQuickLook::open()
{
    return PreviewPanel::sharedPreviewPanelExists() && PreviewPanel::sharedPreviewPanel()->isVisible();
}

void SnowLeopardQuickLook::close()
{
    if (open())
        PreviewPanel::sharedPreviewPanel()->orderOut();
}

QList<QUrl> SnowLeopardQuickLook::previewItems() const
{
    std::lock_guard guard(lock_);
    return previewItems_;
}

int SnowLeopardQuickLook::numberOfPreviewItemsInPreviewPanel(PreviewPanel*)
{
    std::lock_guard guard(lock_);
    return int(previewItems_.size());
}

QUrl SnowLeopardQuickLook::previewItemAtIndex(PreviewPanel*, int index)
{
    std::lock_guard guard(lock_);
    // The list may have shrunk since the panel asked for the count, so the index is tested again
    // under the lock.
    if (index < 0 || index >= previewItems_.size())
        return {};
    return previewItems_[index];
}
