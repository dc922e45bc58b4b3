#include "LayerPropertiesController.h"

#include "LayerProperties.h"

#include <QFormLayout>
#include <QSlider>

#include <cmath>

namespace {
constexpr double kSquareLawMaximum = 100;
}

LayerPropertiesController::LayerPropertiesController(QWidget* parent) : QWidget(parent, Qt::Tool)
{
    setObjectName(QStringLiteral("LayerParameters"));
    setWindowTitle(tr("Layer Properties"));
    auto* form = new QFormLayout(this);
    opacity_ = new QSlider(Qt::Horizontal, this);
    opacity_->setObjectName(kOpacity);
    opacity_->setRange(0, 100);
    border_ = new QSlider(Qt::Horizontal, this);
    border_->setObjectName(kBorderWidth);
    border_->setRange(0, 100);
    form->addRow(tr("Opacity"), opacity_);
    form->addRow(tr("Border"), border_);
    connect(opacity_, &QSlider::valueChanged, this, [this](int v) {
        if (!loading_)
            setValueForKey(v, kOpacity);
    });
    connect(border_, &QSlider::valueChanged, this, [this](int v) {
        if (!loading_)
            setValueForKey(v, kBorderWidth);
    });
}

bool LayerPropertiesController::isSquareLawed(const QString& key)
{
    return key == kBorderWidth;
}

double LayerPropertiesController::unsquareLawValue(double value, double maximum)
{
    return std::sqrt(std::max(0.0, maximum * value));
}

void LayerPropertiesController::showOptions(const QVariantMap& options, LayerPropertiesDelegate* delegate,
                                            QWidget* onWindow, const QString& reference)
{
    options_ = options;
    delegate_ = delegate;
    reference_ = reference;
    if (!isVisible()) {
        if (onWindow && onWindow->window() != window()) {
            // A tool window of the parent, placed above it.
            setParent(onWindow->window(), Qt::Tool);
            const QRect g = onWindow->window()->geometry();
            move(g.right() - 260, g.top() + 40);
        }
        show();
        raise();
    }
    readControls();
}

void LayerPropertiesController::hideOptions()
{
    if (isVisible())
        hide();
    options_.clear();
    delegate_ = nullptr;
    reference_.clear();
}

void LayerPropertiesController::updateOptions(const QVariantMap& options)
{
    options_ = options;
    readControls();
}

void LayerPropertiesController::readControls()
{
    loading_ = true;
    opacity_->setValue(qRound(valueForKey(kOpacity).toDouble()));
    border_->setValue(qRound(valueForKey(kBorderWidth).toDouble()));
    loading_ = false;
}

QVariant LayerPropertiesController::valueForKey(const QString& key) const
{
    if (!options_.contains(key))
        return {};
    if (isSquareLawed(key))
        return unsquareLawValue(options_.value(key).toDouble(), kSquareLawMaximum);
    return options_.value(key);
}

void LayerPropertiesController::setValueForKey(const QVariant& value, const QString& key)
{
    if (!options_.contains(key))
        return;
    if (isSquareLawed(key))
        options_[key] = int(std::lround(squareLawValue(value.toDouble(), kSquareLawMaximum)));
    else
        options_[key] = value;
    sendChangeNotification();
}

void LayerPropertiesController::sendChangeNotification()
{
    if (delegate_)
        delegate_->propertiesChanged(this, options_, reference_);
}
