#pragma once
// Orders texts of the form width x height ("640 x 480", "800x600") by their area, for sorted
// lists of sizes. Any thread.

#include <QSize>
#include <QString>

namespace NSStringVMR_PresetComparisonAdditions {

// -1, 0 or 1 as the area of text is smaller than, equal to or larger than that of other; -1
// when other is null (nil). Each area is width x height in single precision, truncated.
int compareWidthHeightString(const QString& text, const QString& other);
// Spaces removed and split at "x": exactly two parts give their leading integers (0 when a part
// has none); any other number of parts gives the zero size.
QSize _vmr_parseWidthHeightString(const QString& text);

} // namespace NSStringVMR_PresetComparisonAdditions
