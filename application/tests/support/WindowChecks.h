#pragma once
// What can be checked of any window from outside, through the accessibility bus: every control
// that shows lies inside its window and its parent, no two sibling controls overlap, and no
// label, button or check box is narrower than its own text in the program's font (Qt tells
// assistive tools the whole text of a cut label), and no pop-up with choices shows none of them
// (Qt names a pop-up without a current text after the label beside it).

#include "support/AtSpiClient.h"

#include <QFont>
#include <QImage>
#include <QRect>
#include <QString>
#include <QStringList>

#include <cstdint>

#include <functional>
#include <optional>

namespace testsupport {

struct AccessibleControl {
    QString role;
    QString name;
    QRect rect;
    QList<AccessibleControl> children; // those that show
    int items = 0;                     // a pop-up's choices
};

// The controls of the tree below node that show on the screen (hidden pages and closed menus
// left out). Lists, tables and the insides of scroll areas are kept without their items.
AccessibleControl accessibleTree(AtSpiClient& atspi, const AtSpiNode& node);

// One line per fault, naming the control by role, name and rectangle; none when the window is whole.
QStringList windowFaults(const AccessibleControl& window, const QFont& font);

// The first control of the tree (depth first) for which pred holds.
const AccessibleControl* findControl(const AccessibleControl& tree, const std::function<bool(const AccessibleControl&)>& pred);

// The most common grey of the rectangle of the picture: its face.
int faceGrey(const QImage& picture, const QRect& rect);

// Whether the rectangle of the picture shows text: pixels far from its most common colour.
bool holdsText(const QImage& picture, const QRect& rect);

// Whether the window manager shows the whole title of the framed client window: the label of
// its title bar (openbox: the widest window shown in the bar) is as wide as the title in the
// title font, and no window in front stands over the bar. One line per fault; none where no
// window manager frames the window.
QStringList titleFaults(uint32_t windowID);

// The window's top-level object (frame or dialog) with that title, once it is there.
std::optional<AtSpiNode> accessibleWindow(AtSpiClient& atspi, const AtSpiNode& application, const QString& title, int timeoutMs = 10000);

} // namespace testsupport
