#include "PreviewView.h"

#include "CALayer+CALayer_ConstraintsHelper.h"
#include "GradientLayer.h"
#include "IconAndText.h"
#include "OpenGLPreviewLayer.h"
#include "TextLayer.h"
#include "VMRTextLayer.h"
#include "RawFrame.h"
#include "ScreenCoordinates.h"
#include "DisplaysProvider.h"
#include "ScreenDisplays.h"

#include "PixelBuffer.h"
#include "PixelFormats.h"
#include "LayerProperties.h"
#include "Preset.h"
#include "Watermark.h"
#include "UserDefaults.h"
#include "Utils.h"

#include <QApplication>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QStyle>
#include <QLabel>
#include <QPainter>
#include <QScreen>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {
const QString kCapturePreview = QStringLiteral("capturePreview");
// The preset's line along the bottom of the view, which the picture keeps clear of.
constexpr int kTextLineHeight = 20;
} // namespace

PreviewView::PreviewView(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("PreviewView"));
    textField_ = new QLabel(this);
    textField_->setObjectName(QStringLiteral("previewTextField"));
    feedbackTimer_ = new QTimer(this);
    feedbackTimer_->setSingleShot(true);
    connect(feedbackTimer_, &QTimer::timeout, this, [this] {
        feedback_.clear();
        textLayer_->hide();
        update();
    });
    textTimer_ = new QTimer(this);
    connect(textTimer_, &QTimer::timeout, this, &PreviewView::updatePreviewLayer);
    textTimer_->start(1000);
    UserDefaults::standard().registerDefaults({{kCapturePreview, true}});
    layerProps_ = new LayerPropertiesController(this);
    rootLayer_ = Layer::layer();
    rootLayer_->setBackgroundColor(QColor::fromRgbF(0.25, 0.25, 0.25));
    entireAreaLayer_ = std::make_shared<OpenGLPreviewLayer>();
    entireAreaLayer_->setName(QStringLiteral("entireVideoArea"));
    rootLayer_->addSublayer(entireAreaLayer_);
    textLayer_ = std::make_shared<VMRTextLayer>();
    // The font's whole line (its letters below the baseline too) and the inset on each side.
    const double line = std::ceil(QFontMetricsF(textLayer_->textLayer()->effectiveFont()).height());
    textLayer_->setFrame(QRectF(0, 0, 0, line + 2 * 15));
    // Near the bottom, above the preset's text, clear of the warning banner at the top.
    textLayer_->constrainRelativeToSuperY(40, LayerConstraint::MinY);
    rootLayer_->addSublayer(textLayer_);
    setAcceptDrops(true);
    setFocusPolicy(Qt::ClickFocus);
    // The root layer's opaque grey covers the whole view: nothing behind it needs painting.
    setAttribute(Qt::WA_OpaquePaintEvent);
    registerSelector(QStringLiteral("undoDeletionOfWatermark:"),
                     [this](const QVariant& m) { undoDeletionOfWatermark(m.toMap()); });
    registerSelector(QStringLiteral("deleteWatermarkWithID:"), [this](const QVariant& uri) {
        deleteWatermarkWithID(ObjectID::fromURIRepresentation(uri.toUrl()));
    });
    defaultsObserver_ = UserDefaults::standard().addObserver(
        kCapturePreview, [this](const Observable::Change&) { turnCapturePreviewOnOrOff(); },
        Observable::ObserveOnMainThread);
}

PreviewView::~PreviewView()
{
    if (watchedWindow_)
        watchedWindow_->removeEventFilter(this);
    UserDefaults::standard().removeObserver(defaultsObserver_);
}

void PreviewView::setPreset(Preset* preset)
{
    if (preset == preset_)
        return;
    hideSelectLayer();
    selected_.clear();
    preset_ = preset;
    update();
}

void PreviewView::placeVideoLayer()
{
    // The layer tree is y-up: the view's rectangle turned over.
    const QRectF& v = videoFrame_;
    entireAreaLayer_->setFrame(QRectF(v.x(), height() - v.bottom(), v.width(), v.height()));
    entireAreaLayer_->setOpacity(videoOpacity_);
    entireAreaLayer_->setBackgroundColor(videoBackground_);
}

void PreviewView::previewFrame(const std::shared_ptr<PixelBuffer>& buffer, const QSizeF& size)
{
    lastImageSize_ = size;
    const QRectF before = videoFrame_;
    videoFrame_ = workOutPreviewRectangle();
    placeVideoLayer();
    if (buffer) {
        entireAreaLayer_->setYuv(buffer->pixelFormat() == kPixelFormat422YpCbCr8);
        entireAreaLayer_->setPixelBuffer(buffer);
        // Drawn while the frame is in hand, before the pipeline reuses its buffer.
        entireAreaLayer_->display();
    }
    // A new picture in the same place changes only the picture's pixels; the texts, the banner
    // and the selection over it are drawn again where they cross it.
    if (videoFrame_ == before)
        update(videoFrame_.toAlignedRect());
    else
        update();
}

void PreviewView::previewFrame(RawFrame& frame)
{
    previewFrame(frame.buffer(), frame.cgSize());
}

float PreviewView::presentPreviewFrame(RawFrame& frame, float idealPreviewRate)
{
    if (recording_) {
        // The dimmed picture stands still: repainting it at the capture rate would cost the
        // main thread, and a recording of the screen would capture those paints too.
        if (workOutPreviewRectangle() != videoFrame_)
            adjustFramePosition();
        return 0;
    }
    const float rate = previewRateFor(idealPreviewRate);
    setRefreshRate(rate);
    previewFrame(frame);
    return rate;
}

float PreviewView::previewRateFor(float idealPreviewRate)
{
    const float limit = UserDefaults::standard().floatForKey(QStringLiteral("maxFpsDuringPreview"));
    // A limit of 0 (or none stored; the preferences register 12) gives the slowest preview, 2 per
    // second, never an unlimited one.
    return std::max(2.0f, std::min(idealPreviewRate, limit));
}

void PreviewView::adjustFramePosition()
{
    videoFrame_ = workOutPreviewRectangle();
    placeVideoLayer();
    update();
}

void PreviewView::clear()
{
    entireAreaLayer_->setPixelBuffer(nullptr);
    update();
}

void PreviewView::setRecording(bool recording)
{
    recording_ = recording;
    videoOpacity_ = recording ? 0.3f : 1.0f;
    placeVideoLayer();
    update();
}

void PreviewView::showWarning(const QString& text)
{
    if (!warningLayer_) {
        // The banner: top edge at 95 % of the height, 10 % high, 70 % wide, centred.
        warningLayer_ = std::make_shared<GradientLayer>();
        warningLayer_->setName(QStringLiteral("warning"));
        warningLayer_->setGradientStart(QColor::fromRgbF(0.1, 0.1, 0.1, 0.4));
        warningLayer_->setGradientEnd(QColor::fromRgbF(0.2, 0.2, 0.2, 0.4));
        warningLayer_->setBorderColor(QColor::fromRgbF(0.87, 0.65, 0.06, 0.5));
        warningLayer_->setBorderWidth(5);
        warningLayer_->setBezelColor(QColor());
        warningLayer_->setBezelEndColor(QColor());
        const QString super = QStringLiteral("superlayer");
        warningLayer_->setConstraints({
            LayerConstraint::make(LayerConstraint::MaxY, super, LayerConstraint::Height, 0.95),
            LayerConstraint::make(LayerConstraint::Height, super, LayerConstraint::Height, 0.1),
            LayerConstraint::make(LayerConstraint::MidX, super, LayerConstraint::MidX),
            LayerConstraint::make(LayerConstraint::Width, super, LayerConstraint::Width, 0.7),
        });
        warningText_ = std::make_shared<IconAndText>();
        warningText_->setName(QStringLiteral("warningText"));
        warningText_->setImage(QApplication::style()->standardIcon(QStyle::SP_MessageBoxWarning).pixmap(64, 64).toImage());
        CALayerCALayer_ConstraintsHelper::constrainToSuperlayerWithInset(*warningText_, 0);
        warningLayer_->addSublayer(warningText_);
        rootLayer_->addSublayer(warningLayer_);
    }
    warning_ = text;
    warningText_->setTextValue(text);
    warningLayer_->setOpacity(1);
    update();
}

void PreviewView::hideWarning()
{
    if (warningLayer_)
        warningLayer_->setOpacity(0);
    update();
}

bool PreviewView::warningShown() const
{
    return warningLayer_ && warningLayer_->opacity() > 0;
}

void PreviewView::setFeedbackString(const QString& text, double seconds)
{
    feedback_ = text;
    textLayer_->setTextAndWidth(text);
    textLayer_->show(); // also when the same text had been hidden
    // The caption's text sits 15 in from each side.
    const double w = QFontMetricsF(textLayer_->textLayer()->effectiveFont()).horizontalAdvance(text) + 30;
    const QRectF f = textLayer_->frame();
    textLayer_->setFrame(QRectF(f.center().x() - w / 2, f.y(), w, f.height()));
    feedbackTimer_->start(int(seconds * 1000));
    update();
}

QRectF PreviewView::workOutPreviewRectangle() const
{
    const double W = width(), H = std::max(0, height() - kTextLineHeight);
    const QSizeF s = lastImageSize_;
    if (int(s.width()) <= W && int(s.height()) <= H)
        return QRectF(W / 2 - s.width() / 2, H / 2 - s.height() / 2, s.width(), s.height());
    return Utils::centerSizeWithinRect(s, QRectF(0, 0, W, H));
}

QSizeF PreviewView::limitPreviewOutputSize(const QSizeF& size)
{
    QSizeF limit(1.4 * width(), 1.4 * height());
    if (width() <= 0 || height() <= 0) {
        const QScreen* screen = QGuiApplication::primaryScreen();
        const QSizeF s = screen ? QSizeF(screen->geometry().size()) : QSizeF(1280, 800);
        limit = QSizeF(0.8 * s.width(), 0.8 * s.height());
    }
    if (limit.width() < size.width() || limit.height() < size.height()) {
        scaledThePreview_ = true;
        return Utils::centerSizeWithinRect(size, QRectF(QPointF(0, 0), limit)).size();
    }
    scaledThePreview_ = false;
    return size;
}

QRectF PreviewView::previewLocationInScreenCoords()
{
    {
        std::lock_guard l(locationLock_);
        if (!cachedPreviewRectLocation_.isEmpty())
            return cachedPreviewRectLocation_;
    }
    QMetaObject::invokeMethod(this, &PreviewView::calculatePreviewRectLocation, Qt::QueuedConnection);
    return QRectF();
}

void PreviewView::calculatePreviewRectLocation()
{
    // The overlays place themselves in the screen's y-up coordinates (origin at the bottom left
    // of the main display); the widget's are y-down from the top left of the screen. Asked on
    // the main loop (at each show, move and resize): the displays as last seen, without waiting
    // on the X server.
    const QRect main = ScreenDisplays::available() ? DisplaysProvider::defaultProvider()->mainDisplayWithoutWaiting() : QRect();
    const QScreen* screen = QGuiApplication::primaryScreen();
    const qreal mainHeight = !main.isEmpty() ? main.height() : screen ? screen->geometry().height() : 0;
    const QRectF r = ScreenCoordinates::flippedRect(QRectF(QPointF(mapToGlobal(QPoint(0, 0))), QSizeF(size())), mainHeight);
    std::lock_guard l(locationLock_);
    cachedPreviewRectLocation_ = r;
}

void PreviewView::resizeEvent(QResizeEvent*)
{
    textField_->setGeometry(0, height() - kTextLineHeight, width(), kTextLineHeight);
    // A recording's frames do not come here: its dimmed picture follows the view's size itself.
    if (recording_ && workOutPreviewRectangle() != videoFrame_)
        adjustFramePosition();
    calculatePreviewRectLocation();
}

void PreviewView::moveEvent(QMoveEvent*)
{
    calculatePreviewRectLocation();
}

bool PreviewView::event(QEvent* e)
{
    // A new parent may mean another window: its moves are the ones that move the view now.
    if (e->type() == QEvent::ParentChange || e->type() == QEvent::Show) {
        watchWindow();
        calculatePreviewRectLocation();
    }
    return QWidget::event(e);
}

void PreviewView::watchWindow()
{
    QWidget* w = window();
    if (w == watchedWindow_)
        return;
    if (watchedWindow_)
        watchedWindow_->removeEventFilter(this);
    watchedWindow_ = w == this ? nullptr : w;
    if (watchedWindow_) {
        watchedWindow_->installEventFilter(this);
        // A window that goes first takes its filter with it.
        connect(watchedWindow_, &QObject::destroyed, this, [this](QObject* gone) {
            if (gone == watchedWindow_)
                watchedWindow_ = nullptr;
        });
    }
}

bool PreviewView::eventFilter(QObject* watched, QEvent* e)
{
    if (watched == watchedWindow_ && (e->type() == QEvent::Move || e->type() == QEvent::Resize))
        calculatePreviewRectLocation();
    return QWidget::eventFilter(watched, e);
}

void PreviewView::turnCapturePreviewOnOrOff()
{
    const bool on = UserDefaults::standard().boolForKey(kCapturePreview);
    videoBackground_ = on ? QColor::fromRgbF(0.25, 0.25, 0.25) : QColor(Qt::black);
    videoOpacity_ = on ? 1.0f : 0.2f;
    update();
}

void PreviewView::updatePreviewLayer()
{
    if (!preset_)
        return;
    syncSelection();
    QString text = tr("Video Size: %1 x %2").arg(qint64(preset_->videoSizeWidth())).arg(qint64(preset_->videoSizeHeight()))
                   + QStringLiteral("  ");
    QString detail;
    const QString video = preset_->videoSettingsDescription();
    const QString audio = preset_->audioSettingsDescription();
    if (!video.isEmpty())
        detail = tr("Video: %1").arg(video);
    if (!audio.isEmpty()) {
        if (!detail.isEmpty())
            detail += QStringLiteral("  ");
        detail += tr("Audio: %1").arg(audio);
    }
    if (!detail.isEmpty())
        text += QStringLiteral("  (%1)").arg(detail);
    textField_->setText(text);
}

void PreviewView::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    placeVideoLayer();
    rootLayer_->setFrame(QRectF(0, 0, width(), height()));
    rootLayer_->layoutSublayers();
    p.save();
    p.translate(0, height()); // the layer tree is y-up
    p.scale(1, -1);
    rootLayer_->render(p);
    p.restore();
    if (const QRectF box = selectedFrame(); selectionShown_ && !box.isEmpty()) { // the box and its handles
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(Qt::white, 1));
        p.drawRect(box);
        p.setBrush(QColor(255, 255, 255, 200));
        p.setPen(QPen(QColor(40, 40, 40), 1));
        for (const QPointF& c : {box.bottomLeft(), box.bottomRight(), box.topRight(), box.topLeft()})
            p.drawEllipse(c, kHandleWidth / 2, kHandleWidth / 2);
    }
}
