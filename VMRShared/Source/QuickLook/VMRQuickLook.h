#pragma once
// Previews of files in the preview panel, one wrapper per process. SnowLeopardQuickLook (what
// every current system gets) hands the panel its items as a data source: a first showURLS()
// shows the panel, a second hides it. LeopardQuickLook gives the panel a URL list and keeps it
// showing. VMRQuickLook itself does nothing. Main thread, except the data-source calls, which
// may come from the panel on any thread.

#include "PreviewPanel.h"

#include <QList>
#include <QUrl>

#include <memory>
#include <mutex>

class VMRQuickLook {
public:
    virtual ~VMRQuickLook() = default;

    // The process-wide wrapper, made on first use and kept: SnowLeopardQuickLook on 10.6 and
    // later, LeopardQuickLook before. Null when the panel cannot be had (tried again next call).
    static VMRQuickLook* quickLook();
    // Drops the process-wide wrapper (tests).
    static void resetQuickLook();

    virtual void showURLS(const QList<QUrl>& urls) { (void)urls; }
    virtual bool open() { return false; }
    virtual void close() {}

    bool loadedOK = false; // unused
};

class LeopardQuickLook : public VMRQuickLook {
public:
    LeopardQuickLook();
    void showURLS(const QList<QUrl>& urls) override;
    bool open() override;
    void close() override;

    bool loadlQLOK() const { return loadlQLOK_; }
    int qlMakeFrontEffect() const { return qlMakeFrontEffect_; }

private:
    bool loadlQLOK_ = false;
    int qlMakeFrontEffect_ = 1;
};

class SnowLeopardQuickLook : public VMRQuickLook, public PreviewPanelDataSource {
public:
    // Null after "Failed to load the QuickLookUI" when there is no interface to show a panel.
    static std::unique_ptr<SnowLeopardQuickLook> create();
    ~SnowLeopardQuickLook() override;

    void showURLS(const QList<QUrl>& urls) override;
    bool open() override;
    void close() override;

    QList<QUrl> previewItems() const;
    int numberOfPreviewItemsInPreviewPanel(PreviewPanel* panel) override;
    QUrl previewItemAtIndex(PreviewPanel* panel, int index) override;

protected:
    SnowLeopardQuickLook() = default;

private:
    mutable std::recursive_mutex lock_;
    QList<QUrl> previewItems_;
};

class LionQuickLook : public SnowLeopardQuickLook {};
