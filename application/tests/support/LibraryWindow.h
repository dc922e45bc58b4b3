#pragma once
// The hosting library's window ("Media") of a program under test as assistive tools see it: the
// window itself, and its controls and items by name. They are looked for in that window alone:
// the main window under it bears an item's title too.

#include "support/AtSpiClient.h"

#include <optional>

namespace testsupport {

inline const QString kLibraryWindowTitle = QStringLiteral("Media");

// The library window among the program's top-level objects, now.
inline std::optional<AtSpiNode> libraryWindow(AtSpiClient& atspi, const AtSpiNode& application)
{
    for (const AtSpiNode& w : atspi.children(application))
        if (atspi.name(w) == kLibraryWindowTitle)
            return w;
    return std::nullopt;
}

// The object of that name that shows in the library window (an item of the list by its title, a
// button of the toolbar), now.
inline std::optional<AtSpiNode> libraryItem(AtSpiClient& atspi, const AtSpiNode& application, const QString& name)
{
    const std::optional<AtSpiNode> library = libraryWindow(atspi, application);
    if (!library)
        return std::nullopt;
    const QRect shown = atspi.extents(*library);
    return atspi.find(*library, [&](const AtSpiNode& n) {
        return atspi.name(n) == name && (atspi.states(n) & (quint64(1) << AtSpiClient::kShowing)) && shown.contains(atspi.extents(n).center());
    });
}

} // namespace testsupport
