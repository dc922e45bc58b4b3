#include "TitleRoom.h"

#include <QFontMetrics>
#include <QString>
#include <QWidget>

#include <algorithm>

namespace TitleRoom {

int widthFor(const QWidget& window, const QString& title)
{
    QFont bold = window.font();
    bold.setBold(true);
    // A frame's icon, its iconify, maximise and close buttons and their padding.
    constexpr int kFrameButtons = 140;
    return QFontMetrics(bold).horizontalAdvance(title) + kFrameButtons;
}

void keepTitleWhole(QWidget& window)
{
    window.setMinimumWidth(std::max(window.minimumWidth(), widthFor(window, window.windowTitle())));
}

} // namespace TitleRoom
