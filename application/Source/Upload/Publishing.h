#pragma once
// Publishing in the running application: the upload controller behind the recordings bar, the
// hosting framework's items behind the recordings (once the framework is loaded, on the first
// hosting upload or library window), and the recordings controller as the library's
// synchronisation delegate. Main thread.

#include <memory>

class DoneBarView;
class QWidget;
class RecordingsController;
class UploadController;
class VMRUploaderClient;

namespace Publishing {

// Starts the discovery of the upload services; the controller lives as long as the bar.
std::unique_ptr<UploadController> attach(DoneBarView* bar, RecordingsController* recordings, QWidget* mainWindow,
                                         VMRUploaderClient* client = nullptr);

} // namespace Publishing
