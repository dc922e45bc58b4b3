#pragma once
// The "Storage" preference pane: the folders for finished movies and for recordings in progress,
// and what they hold: the size of the thumbnail cache and of the temporary folder, each measured
// on a thread of its own, at most one measurement of each at a time. A temporary-folder walk
// stops when the folder is changed under it (and the new folder is measured from the start) and
// when the preferences window closes (its size then reads 0 until the next measurement).
//
// Main thread, except the measurements, which tell the pane only through calls queued to the
// main thread; progressDuringDiscovery() runs on the walking thread.

#include "GenericPreferencesPaneController2.h"
#include "NSFileManager+NameForTempFile.h"
#include "Threads.h"

#include <atomic>
#include <functional>
#include <memory>

class RecordingImageCacheService;

class LocationPreferences : public GenericPreferencesPaneController2, public FolderSizeDelegate {
public:
    // The folder walk (megabytes; 0 when the delegate stopped it).
    using FolderSizer = std::function<float(const QString& folder, FolderSizeDelegate* delegate)>;
    // A folder panel started in `start`: the chosen folder, or empty when cancelled.
    using FolderChooser = std::function<QString(const QString& start, const QString& title, const QString& message)>;

    LocationPreferences();
    ~LocationPreferences() override; // stops the walk and waits for both measurements

    QString paneName() const override;
    QString paneToolTip() const override;

    void chooseSaveFolder();
    void chooseTemporaryFolder();
    QString chooseFolder(const QString& key, const QString& title, const QString& message);
    void refreshTempSpaceFree() { refreshCachesOnBackgroundThread(); }
    // Empties the thumbnail cache and measures it again at once, on this thread.
    void cleanCaches();

    void refreshCachesOnBackgroundThread();
    void findCacheSize();
    void findTemporaryCacheSize();
    bool progressDuringDiscovery(const QString& folder, float sizeInMb) override;

    bool findingSize() const { return findingSize_; }
    bool findingTemporarySize() const { return findingTemporarySize_; }
    float cacheSize() const { return cacheSize_; }         // megabytes
    float temporarySize() const { return temporarySize_; } // gigabytes
    bool switchedFolders() const { return switchedFolders_; }
    QVariant valueForKey(const QString& key) const override;

    // Other parts (tests); before the view loads.
    void setFolderSizer(FolderSizer sizer) { sizer_ = std::move(sizer); }
    void setFolderChooser(FolderChooser chooser) { chooser_ = std::move(chooser); }
    void setImageCache(std::shared_ptr<RecordingImageCacheService> cache) { imageCache_ = std::move(cache); }

protected:
    QWidget* loadView() override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // Whether the window that shows the pane is open (any thread).
    bool windowVisible() const;
    void setFlag(bool& field, const char* key, bool value);
    void setSize(float& field, const char* key, float value);
    std::shared_ptr<RecordingImageCacheService> imageCache();

    bool findingSize_ = false;
    bool findingTemporarySize_ = false;
    float cacheSize_ = 0;
    float temporarySize_ = 0;
    std::atomic<bool> switchedFolders_{false};
    std::atomic<bool> viewVisible_{false};
    std::atomic<bool> closing_{false};
    FolderSizer sizer_;
    FolderChooser chooser_;
    std::shared_ptr<RecordingImageCacheService> imageCache_;
    NamedThread cacheThread_;
    NamedThread temporaryThread_;
    ObserverId folderObserver_ = 0;
};
