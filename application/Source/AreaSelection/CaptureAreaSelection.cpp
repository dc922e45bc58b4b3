/*
 * Ties one preset to one interactive selection. start creates the controller and gives it the
 * preset's area; the controller reports back through endDrawCaptureArea, which stores the result,
 * lets the controller go and calls the completion. The preset is not owned here and has to outlive
 * the selection.
 */
#include "CaptureAreaSelection.h"

#include "DrawSelectionController.h"
#include "Log.h"
#include "Preset.h"

#include <QCoreApplication>

CaptureAreaSelection::CaptureAreaSelection(Preset* preset, int method, Completion completion)
    : preset_(preset), method_(method), completion_(std::move(completion))
{
}

CaptureAreaSelection::~CaptureAreaSelection() = default;

void CaptureAreaSelection::start()
{
    if (drawController_ || !preset_)
        return;
    drawController_ = std::make_unique<DrawSelectionController>(this);
    drawController_->setSelectionMethod(method_);
    drawController_->drawSelection(preset_->captureArea());
}

void CaptureAreaSelection::endDrawCaptureArea(bool save, const QRectF& area, DrawSelectionController* controller)
{
    // Ignores a report from a controller that is no longer the current one.
    if (controller != drawController_.get())
        return;
    if (controller->selectionMethod() == DrawSelectionController::WindowPick) {
        capturedWindowName_ = controller->capturedWindowName();
        capturedApplicationName_ = controller->capturedApplicationName();
    } else {
        capturedWindowName_.clear();
        capturedApplicationName_.clear();
    }
    // An empty area is never stored, even when confirmed.
    if (save && !area.isEmpty()) {
        VMR_LOG_AREA_INFO(Application, kLoggingDebug, "Capture area set to %@", QVariant(area));
        preset_->setCaptureArea(area);
        // The window the user pointed at stays with its area; a drawn area names none.
        auto named = [](const QString& name) { return name.isEmpty() ? QVariant() : QVariant(name); };
        preset_->setValueForKey(QStringLiteral("captureWindowName"), named(capturedWindowName_));
        preset_->setValueForKey(QStringLiteral("captureApplicationName"), named(capturedApplicationName_));
    }
    drawController_->shutdown();
    // Called from inside the controller: it goes once the event loop is back.
    DrawSelectionController* ended = drawController_.release();
    QMetaObject::invokeMethod(QCoreApplication::instance(), [ended] { delete ended; }, Qt::QueuedConnection);
    if (completion_)
        completion_(save);
}
