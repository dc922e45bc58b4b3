#pragma once
// Adapts the standard controls of a view tree to a dark heads-up window: picture filters on
// boxes, buttons and tab views (inversion, monochrome, gamma), the heading look on gradient
// views. A filter on a view also covers its subviews, so a view under an inverted one gets no
// filters of its own. Main thread.

#include "CIFilter.h"

class QWidget;

namespace NSWindowVMRAutoFilters {
// Whether the window was made with the heads-up style bit.
bool isHUDWindow(const QWidget* window);
} // namespace NSWindowVMRAutoFilters

namespace NSViewVMRAutoFilters {

void hudSubviews(QWidget* view);
void hudSubviewsInArray(const QList<QWidget*>& views);
// The view or one of its ancestors carries a filter of that name.
bool alreadyHasFilter(const QWidget* view, const QString& name);
// The filters put on the view (empty when none).
QList<CIFilter> filtersOf(const QWidget* view);

CIFilter monochromeFilter();
CIFilter gammaFilter(float power);
CIFilter inversionFilter();

} // namespace NSViewVMRAutoFilters
