/*
 * Asks the user, or a prepared list, for a take's file name and hands the answer to a completion.
 * Callers go through current(), which gives the presenter set last or, without one, a dialog
 * presenter built on first use. The dialog answers after beginSheet() has returned, the scripted
 * presenter before it returns, so a caller must have its state in order before the call.
 */
#include "SavePanelPresenter.h"

#include <QDir>
#include <QFileDialog>
#include <QSettings>

namespace {

class FileDialogPresenter : public SavePanelPresenter {
public:
    void beginSheet(QWidget* parent, const Request& request, Completion done) override
    {
        auto* dialog = new QFileDialog(parent, QString(), QDir(request.folder).filePath(request.fileName));
        dialog->setAcceptMode(QFileDialog::AcceptSave);
        dialog->setFileMode(QFileDialog::AnyFile);
        dialog->setNameFilters({QStringLiteral("Movies (*.%1)").arg(request.allowedFileType), QStringLiteral("All files (*)")});
        dialog->setDefaultSuffix(request.allowedFileType);
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        const QString key = QStringLiteral("panels/") + request.frameAutosaveName;
        // An empty autosave name would make every such panel share the key "panels/", so nothing
        // is restored or saved then. On a first run the stored value is empty and
        // restoreGeometry() leaves the default size.
        if (!request.frameAutosaveName.isEmpty())
            dialog->restoreGeometry(QSettings().value(key).toByteArray());
        // Window-modal blocks only the parent's windows; without a parent it would block nothing,
        // so the whole application is blocked instead.
        dialog->setWindowModality(parent ? Qt::WindowModal : Qt::ApplicationModal);
        // The lambda copies request and done because open() returns at once and the caller's
        // references may be gone by the time the dialog finishes.
        QObject::connect(dialog, &QFileDialog::finished, dialog, [dialog, key, request, done](int result) {
            if (!request.frameAutosaveName.isEmpty())
                QSettings().setValue(key, dialog->saveGeometry());
            const QStringList files = dialog->selectedFiles();
            done(result == QDialog::Accepted && !files.isEmpty(), files.value(0));
        });
        dialog->open();
    }
};

SavePanelPresenter* currentPresenter = nullptr;

} // namespace

SavePanelPresenter& SavePanelPresenter::current()
{
    static FileDialogPresenter standard;
    return currentPresenter ? *currentPresenter : standard;
}

void SavePanelPresenter::setCurrent(SavePanelPresenter* presenter)
{
    currentPresenter = presenter;
}

void ScriptedSavePanelPresenter::beginSheet(QWidget*, const Request& request, Completion done)
{
    requests << request;
    const QString answer = answers_.isEmpty() ? QString() : answers_.takeFirst();
    // An exhausted list and an empty entry both end as ok false with an empty path.
    done(!answer.isEmpty(), answer);
}
