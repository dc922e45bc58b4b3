#pragma once
// The system's file preview, our own: one panel per process that shows the current item of a
// list of files (a picture, or a movie's poster frame) with its name. The items come from a data
// source or are set directly; the arrow keys step through them, Escape or Space closes the
// panel. Main thread.

#include <QImage>
#include <QList>
#include <QUrl>
#include <QWidget>

class PreviewPanel;

// Who supplies a panel's items; it must outlive its use by the panel or be removed first.
class PreviewPanelDataSource {
public:
    virtual ~PreviewPanelDataSource() = default;
    virtual int numberOfPreviewItemsInPreviewPanel(PreviewPanel* panel) = 0;
    // An invalid URL for an index out of range.
    virtual QUrl previewItemAtIndex(PreviewPanel* panel, int index) = 0;
};

class PreviewPanel : public QWidget {
    Q_OBJECT
public:
    // Made on first use; lives until destroySharedPreviewPanel() or the application's end.
    static PreviewPanel* sharedPreviewPanel();
    static bool sharedPreviewPanelExists();
    static void destroySharedPreviewPanel();

    PreviewPanelDataSource* dataSource() const { return dataSource_; }
    void setDataSource(PreviewPanelDataSource* source);
    // Asks the data source again for its items.
    void updateController() {}
    void reloadData();
    // Items given directly (no data source), shown from currentIndex on.
    void setURLs(const QList<QUrl>& urls, int currentIndex);

    QList<QUrl> items() const { return items_; }
    int currentPreviewItemIndex() const { return current_; }
    void setCurrentPreviewItemIndex(int index);
    QUrl currentPreviewItem() const { return items_.value(current_); }
    QImage currentImage() const { return image_; }
    QString currentError() const { return error_; }

    bool isOpen() const { return isVisible(); }
    void makeKeyAndOrderFront();
    void orderOut() { hide(); }

protected:
    void paintEvent(QPaintEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    explicit PreviewPanel(QWidget* parent = nullptr);
    void loadCurrent();

    PreviewPanelDataSource* dataSource_ = nullptr;
    QList<QUrl> items_;
    int current_ = 0;
    QImage image_;
    QString error_;
};
