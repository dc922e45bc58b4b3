#pragma once
// The recordings' actions on a menu: open the published pages or show the upload errors (tag
// 10), copy the links (tag 20) and abort the work in progress (tag 40), performed and validated
// by the recordings controller. The main window's Recordings menu and the recordings bar's
// context menu both carry them. Each time a menu opens its tagged items are enabled and titled
// as the controller says; closed, they are enabled again, so that a shortcut still reaches the
// action, which asks the controller once more before it acts.
//
// Main thread.

#include "PreviewWindow.h"

#include <functional>
#include <memory>
#include <optional>

class MainWindow;
class QAction;
class QMenu;
class RecordingsController;

// What the main window's preview window forwards to the recordings controller.
class RecordingsMenuTarget : public PreviewWindowRecordings {
public:
    explicit RecordingsMenuTarget(RecordingsController* controller) : controller_(controller) {}
    void copyLinkToClipboard() override;
    // The controller's answer for an item with one of its tags (the tag-10 item is titled too).
    std::optional<bool> validateUserInterfaceItem(QAction* item) override;

private:
    RecordingsController* controller_;
};

namespace RecordingsMenu {

// Tags the actions (any may be null) and runs them on the controller; copyLink, when given,
// is how the link copy is reached instead of the controller.
void connect(QAction* showOnWeb, QAction* copyLink, QAction* abortWork, RecordingsController* controller,
             std::function<void()> copyLinkVia = {});
// The validation of the menu's tagged items while it is open.
void validateOnShow(QMenu* menu, std::function<bool(QAction*)> validate);
// The main window's Recordings menu: its items run on the controller, the link copy and the
// validation through the preview window. The answer must outlive the window's use of it.
std::unique_ptr<RecordingsMenuTarget> attach(MainWindow* window, RecordingsController* controller);

} // namespace RecordingsMenu
