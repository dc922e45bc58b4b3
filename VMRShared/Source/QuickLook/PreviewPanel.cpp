/*
 * Shows one item of a URL list in a single shared tool window. Both ways of setting the list, and
 * every accepted index change, end in loadCurrent(), which refreshes the image, error and title
 * together and asks for a repaint. Painting then uses only that stored state and never reads the
 * file.
 */
#include "PreviewPanel.h"

#include "PreviewImageLoader.h"

#include <QFileInfo>
#include <QKeyEvent>
#include <QPainter>

namespace {
// Returned by reference so that creation and destruction can replace the one stored pointer.
PreviewPanel*& sharedPanel()
{
    static PreviewPanel* panel = nullptr;
    return panel;
}
constexpr int kNameHeight = 24;
} // namespace

PreviewPanel::PreviewPanel(QWidget* parent) : QWidget(parent, Qt::Tool)
{
    setWindowTitle(QStringLiteral("Quick Look"));
    resize(640, 480 + kNameHeight);
    setFocusPolicy(Qt::StrongFocus);
}

PreviewPanel* PreviewPanel::sharedPreviewPanel()
{
    if (!sharedPanel()) {
        sharedPanel() = new PreviewPanel;
        // Closing must only hide the panel, or the stored pointer would dangle.
        sharedPanel()->setAttribute(Qt::WA_DeleteOnClose, false);
    }
    return sharedPanel();
}

bool PreviewPanel::sharedPreviewPanelExists() { return sharedPanel() != nullptr; }

void PreviewPanel::destroySharedPreviewPanel()
{
    delete sharedPanel();
    sharedPanel() = nullptr;
}

void PreviewPanel::setDataSource(PreviewPanelDataSource* source) { dataSource_ = source; }

void PreviewPanel::reloadData()
{
    if (!dataSource_)
        return;
    QList<QUrl> urls;
    const int n = dataSource_->numberOfPreviewItemsInPreviewPanel(this);
    for (int i = 0; i < n; ++i)
        urls.append(dataSource_->previewItemAtIndex(this, i));
    items_ = urls;
    // Keeps the position across a reload where it can: index 4 with 3 items left becomes 2, and an
    // empty list gives 0.
    current_ = std::clamp(current_, 0, std::max(0, int(items_.size()) - 1));
    loadCurrent();
}

void PreviewPanel::setURLs(const QList<QUrl>& urls, int currentIndex)
{
    items_ = urls;
    current_ = std::clamp(currentIndex, 0, std::max(0, int(items_.size()) - 1));
    loadCurrent();
}

void PreviewPanel::setCurrentPreviewItemIndex(int index)
{
    // Ignoring a bad index also makes the arrow keys stop at either end instead of wrapping.
    if (index < 0 || index >= items_.size())
        return;
    current_ = index;
    loadCurrent();
}

void PreviewPanel::loadCurrent()
{
    error_.clear();
    image_ = items_.isEmpty() ? QImage() : PreviewImageLoader::imageForURL(currentPreviewItem(), &error_);
    setWindowTitle(items_.isEmpty() ? QStringLiteral("Quick Look") : QFileInfo(currentPreviewItem().path()).fileName());
    update();
}

void PreviewPanel::makeKeyAndOrderFront()
{
    show();
    raise();
    activateWindow();
}

void PreviewPanel::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.fillRect(rect(), QColor(38, 38, 38));
    const QRect area(0, 0, width(), height() - kNameHeight);
    if (!image_.isNull()) {
        QSize s = image_.size();
        // Only shrinks: 1280 by 960 in a 640 by 480 area becomes 640 by 480, while a smaller
        // picture keeps its size.
        if (s.width() > area.width() || s.height() > area.height())
            s.scale(area.size(), Qt::KeepAspectRatio);
        // QRect::center() rounds down, hence the + 1: a width of 640 has its centre at 319, and
        // 319 - 320 + 1 puts a full-width image at 0.
        const QRect target(area.center().x() - s.width() / 2 + 1, area.center().y() - s.height() / 2 + 1, s.width(),
                           s.height());
        p.drawImage(target, image_);
    }
    p.setPen(QColor(230, 230, 230));
    const QString caption = error_.isEmpty() ? windowTitle() : error_;
    p.drawText(QRect(0, height() - kNameHeight, width(), kNameHeight), Qt::AlignCenter, caption);
}

void PreviewPanel::keyPressEvent(QKeyEvent* event)
{
    switch (event->key()) {
    case Qt::Key_Left:
    case Qt::Key_Up:
        setCurrentPreviewItemIndex(current_ - 1);
        break;
    case Qt::Key_Right:
    case Qt::Key_Down:
        setCurrentPreviewItemIndex(current_ + 1);
        break;
    case Qt::Key_Escape:
    case Qt::Key_Space:
        orderOut();
        break;
    default:
        QWidget::keyPressEvent(event);
    }
}
