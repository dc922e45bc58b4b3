/*
 * Edits a private copy of a layer's options through two sliders. A slider moved by the user goes
 * through setValueForKey(), which converts the position, stores it and hands the whole map to the
 * delegate. Options coming in through showOptions() or updateOptions() go the other way, through
 * readControls(), with loading_ set so that they are not taken for edits. The delegate is a plain
 * pointer held until hideOptions() or the next showOptions(), so it must live that long.
 */
#include "LayerPropertiesController.h"

#include "LayerProperties.h"
#include "TitleRoom.h"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QSlider>

#include <algorithm>
#include <cmath>

namespace {
// The sliders' top position, which the square law maps to itself. Position 30 stands for 30 * 30 /
// 100 = 9 px, position 100 for 100 px.
constexpr double kSquareLawMaximum = 100;
}

LayerPropertiesController::LayerPropertiesController(QWidget* parent) : QWidget(parent, Qt::Tool)
{
    setObjectName(QStringLiteral("LayerParameters"));
    setWindowTitle(tr("Layer Properties"));
    auto* form = new QFormLayout(this);
    // Each slider with its name before it and what it stands at after it, in room for the
    // widest value, so that the row keeps its shape as the value changes.
    auto addSlider = [&](const QString& name, const QString& key, QLabel** shown) {
        auto* slider = new QSlider(Qt::Horizontal, this);
        slider->setObjectName(key);
        slider->setRange(0, 100);
        slider->setMinimumWidth(160);
        auto* value = new QLabel(this);
        value->setObjectName(key + QStringLiteral("Value"));
        value->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        value->setMinimumWidth(std::max(value->fontMetrics().horizontalAdvance(shownValue(kOpacity, 100)),
                                        value->fontMetrics().horizontalAdvance(shownValue(kBorderWidth, 100))));
        auto* row = new QHBoxLayout;
        row->addWidget(slider, 1);
        row->addWidget(value);
        auto* label = new QLabel(name, this);
        label->setBuddy(slider);
        form->addRow(label, row);
        *shown = value;
        // Without the loading_ test, merely opening the panel could alter the layer: a stored
        // border of 99 puts the slider at 99, which would be stored back as 98.
        connect(slider, &QSlider::valueChanged, this, [this, key](int v) {
            if (!loading_)
                setValueForKey(v, key);
            showValues();
        });
        return slider;
    };
    opacity_ = addSlider(tr("Opacity"), kOpacity, &opacityValue_);
    border_ = addSlider(tr("Border"), kBorderWidth, &borderValue_);
    showValues();
    // Wide enough for the window manager to show the whole title beside its buttons.
    TitleRoom::keepTitleWhole(*this);
}

QString LayerPropertiesController::shownValue(const QString& key, double stored)
{
    if (key == kOpacity)
        return tr("%1 %").arg(qRound(stored));
    return tr("%1 px").arg(qRound(stored));
}

void LayerPropertiesController::showValues()
{
    // The layer's own values: the border as stored, not its place on the square-law scale.
    auto shown = [this](const QString& key, const QSlider* slider) {
        // A key the options lack is shown from its slider instead, the border's position first
        // turned into pixels.
        if (options_.contains(key))
            return shownValue(key, options_.value(key).toDouble());
        return isSquareLawed(key) ? shownValue(key, squareLawValue(slider->value(), kSquareLawMaximum)) : shownValue(key, slider->value());
    };
    opacityValue_->setText(shown(kOpacity, opacity_));
    borderValue_->setText(shown(kBorderWidth, border_));
}

bool LayerPropertiesController::isSquareLawed(const QString& key)
{
    return key == kBorderWidth;
}

double LayerPropertiesController::unsquareLawValue(double value, double maximum)
{
    // A stored 9 gives sqrt(100 * 9) = 30. Negative input counts as 0, as its root would be NaN.
    return std::sqrt(std::max(0.0, maximum * value));
}

void LayerPropertiesController::showOptions(const QVariantMap& options, LayerPropertiesDelegate* delegate,
                                            QWidget* onWindow, const QString& reference)
{
    options_ = options;
    delegate_ = delegate;
    reference_ = reference;
    // A panel already open keeps its parent and place and just takes the new options.
    if (!isVisible()) {
        // The second test keeps the panel from becoming its own parent. setParent() resets the
        // position and leaves the widget hidden, hence move() and show() after it.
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
    // With no options and no delegate, a later slider change is neither stored nor reported.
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
    // A missing key yields an invalid variant, which reads as 0.
    opacity_->setValue(qRound(valueForKey(kOpacity).toDouble()));
    border_->setValue(qRound(valueForKey(kBorderWidth).toDouble()));
    loading_ = false;
    // Needed even though valueChanged refreshes the labels: borders of 98 and 99 both round to
    // position 99, so going from one to the other sends no signal.
    showValues();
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
    // The panel changes options the layer already has and adds none.
    if (!options_.contains(key))
        return;
    // Stored in whole pixels: position 35 gives 12.25 and is kept as 12.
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
