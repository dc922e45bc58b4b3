#pragma once
// A round arrow button for a web address: a click opens it (web and mail addresses only), a
// drag carries it as plain text, and its context menu copies it. The drag image (title over
// address) is also made for others' drags. Missing settings are logged as warnings, never
// raised. Main thread.

#include <QImage>
#include <QUrl>
#include <QWidget>

class QMenu;
class QMimeData;

class VMRDraggableLink : public QWidget {
    Q_OBJECT
    Q_PROPERTY(QUrl url READ url WRITE setUrl)
    Q_PROPERTY(QString title READ title WRITE setTitle)
public:
    // What a new link holds until it is given its address.
    static inline const QUrl kPlaceholderURL = QUrl(QStringLiteral("https://www.velmarook.com/"));
    static constexpr int kMaxDragTextWidth = 316;

    explicit VMRDraggableLink(QWidget* parent = nullptr);
    ~VMRDraggableLink() override;

    QUrl url() const { return url_; }
    void setUrl(const QUrl& url) { url_ = url; }
    QString title() const { return title_; } // "Link" when not set
    void setTitle(const QString& title) { title_ = title; }
    bool isHighlighted() const { return highlighted_; }
    void setHighlighted(bool flag) { highlighted_ = flag; }
    QMenu* menu() const { return menu_; }

    Qt::DropActions draggingSourceOperationMask() const { return Qt::CopyAction | Qt::LinkAction; }
    // Title (bold 11) over the address (10) on a rounded grey label, at most 330 wide; long
    // lines are cut in the middle.
    QImage createDragImage() const;
    static QImage createDragImage(const QString& title, const QUrl& url);
    // The address as plain UTF-8 text on the clipboard; nothing without an address.
    void copyToPasteboard();

protected:
    // Runs the drag; the image's bottom middle sits under the pointer.
    virtual void startDrag(QMimeData* data, const QImage& image, const QPoint& hotSpot);

    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    QUrl url_;
    QString title_;
    bool highlighted_ = false;
    bool dragged_ = false; // this press became a drag
    QMenu* menu_;
};
