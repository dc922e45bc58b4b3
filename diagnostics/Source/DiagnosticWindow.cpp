/*
 * Accepts drags that carry at least one local file and passes the paths to the AppController as
 * attachments. Both handlers filter through localFiles(), so web links in a mixed drop are left
 * out, and drops are ignored until setAppController() has been called.
 */
#include "DiagnosticWindow.h"

#include "AppController.h"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMimeData>

namespace {

QStringList localFiles(const QMimeData* data)
{
    QStringList paths;
    if (!data || !data->hasUrls())
        return paths;
    for (const QUrl& url : data->urls()) {
        if (url.isLocalFile())
            paths << url.toLocalFile();
    }
    return paths;
}

} // namespace

DiagnosticWindow::DiagnosticWindow(QWidget* parent) : QWidget(parent) { setAcceptDrops(true); }

void DiagnosticWindow::dragEnterEvent(QDragEnterEvent* event)
{
    if (!localFiles(event->mimeData()).isEmpty() && (event->possibleActions() & Qt::CopyAction)) {
        event->setDropAction(Qt::CopyAction);
        event->accept();
    } else {
        event->ignore();
    }
}

void DiagnosticWindow::dropEvent(QDropEvent* event)
{
    const QStringList paths = localFiles(event->mimeData());
    if (paths.isEmpty() || !appController_) {
        event->ignore();
        return;
    }
    appController_->addAttachmentsForPathsIn(paths);
    // Reporting a copy keeps the drag's source from treating the drop as a move and deleting its
    // files.
    event->setDropAction(Qt::CopyAction);
    event->accept();
}
