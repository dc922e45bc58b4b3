#pragma once
// The width a window needs for a window manager to show its whole title: the title in a bold
// face of the window's font beside the frame's icon and buttons. Main thread.

class QString;
class QWidget;

namespace TitleRoom {

int widthFor(const QWidget& window, const QString& title);

// Keeps the window at least that wide for its current title.
void keepTitleWhole(QWidget& window);

} // namespace TitleRoom
