#pragma once
// Whether a window controller's window is on screen, without making the window: a controller
// whose window was never made answers false. Works with any controller that answers
// isWindowLoaded() and window(). Main thread.

namespace NSWindowControllerVMR_Additions {

template <class Controller>
bool isWindowVisible(const Controller& controller)
{
    return controller.isWindowLoaded() && controller.window() && controller.window()->isVisible();
}

} // namespace NSWindowControllerVMR_Additions
