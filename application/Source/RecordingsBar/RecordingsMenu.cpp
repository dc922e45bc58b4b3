/*
 * Wires menu actions to the recordings controller and lets it decide which of them are enabled. A
 * tag stored as a property on the action marks it as one of these and selects the controller's
 * answer. Wiring sets the tag and the trigger; the menu hooks look for tags at each opening and
 * closing and skip other items. For the main window, link copying and validation go through the
 * preview window, while the other two actions call the controller directly.
 */
#include "RecordingsMenu.h"

#include "MainWindow.h"
#include "RecordingsController.h"

#include <QAction>
#include <QMenu>
#include <QPointer>

namespace {

const char* const kTag = "tag";

bool tagged(const QAction* item)
{
    // A null item or one without the property reads as tag 0.
    const int tag = item ? item->property(kTag).toInt() : 0;
    return tag == RecordingsController::kShowOnWebTag || tag == RecordingsController::kCopyLinkTag ||
           tag == RecordingsController::kMovieActionTag || tag == RecordingsController::kAbortWorkTag;
}

} // namespace

void RecordingsMenuTarget::copyLinkToClipboard()
{
    if (controller_)
        controller_->copyLinkToClipboard();
}

std::optional<bool> RecordingsMenuTarget::validateUserInterfaceItem(QAction* item)
{
    // An empty result means the item is not handled here, which differs from false, a handled item
    // that is disabled.
    if (!controller_ || !tagged(item))
        return std::nullopt;
    const int tag = item->property(kTag).toInt();
    QString title;
    const bool enabled = controller_->validateUserInterfaceItem(tag, &title);
    // An empty title leaves the item's present text in place.
    if (tag == RecordingsController::kShowOnWebTag && !title.isEmpty())
        item->setText(title);
    return enabled;
}

namespace RecordingsMenu {

void connect(QAction* showOnWeb, QAction* copyLink, QAction* abortWork, RecordingsController* controller,
             std::function<void()> copyLinkVia)
{
    if (!controller)
        return;
    auto wire = [controller](QAction* item, int tag, std::function<void()> run) {
        if (!item)
            return;
        item->setProperty(kTag, tag);
        // The item is also the connection's context, so the connection ends with it. The
        // controller is held as a plain pointer and must outlive the actions.
        QObject::connect(item, &QAction::triggered, item, [controller, tag, run] {
            if (controller->validateUserInterfaceItem(tag))
                run();
        });
    };
    wire(showOnWeb, RecordingsController::kShowOnWebTag, [controller] { controller->showOnWebOrShowErrors(); });
    wire(copyLink, RecordingsController::kCopyLinkTag,
         copyLinkVia ? std::move(copyLinkVia) : std::function<void()>([controller] { controller->copyLinkToClipboard(); }));
    wire(abortWork, RecordingsController::kAbortWorkTag, [controller] { controller->abortExistingWork(); });
}

void validateOnShow(QMenu* menu, std::function<bool(QAction*)> validate)
{
    if (!menu || !validate)
        return;
    QObject::connect(menu, &QMenu::aboutToShow, menu, [menu, validate] {
        // The actions are read anew at each opening, so items added or tagged after this call are
        // covered too.
        for (QAction* item : menu->actions())
            if (tagged(item))
                item->setEnabled(validate(item));
    });
    QObject::connect(menu, &QMenu::aboutToHide, menu, [menu] {
        for (QAction* item : menu->actions())
            if (tagged(item))
                item->setEnabled(true);
    });
}

std::unique_ptr<RecordingsMenuTarget> attach(MainWindow* window, RecordingsController* controller)
{
    if (!window || !controller)
        return nullptr;
    auto target = std::make_unique<RecordingsMenuTarget>(controller);
    PreviewWindow* preview = window->previewWindow;
    if (preview)
        preview->setRecordingsController(target.get());
    // Turns null when the preview window is destroyed. Copying then falls back to the controller,
    // but validation answers false, so the tagged items are disabled while the menu is open.
    QPointer<PreviewWindow> through(preview);
    connect(window->showOnWebAction, window->copyLinkAction, window->abortWorkAction, controller, [through, controller] {
        if (through)
            through->copyLinkToClipboard();
        else
            controller->copyLinkToClipboard();
    });
    validateOnShow(window->recordingsMenu, [through](QAction* item) { return through && through->validateUserInterfaceItem(item); });
    return target;
}

} // namespace RecordingsMenu
