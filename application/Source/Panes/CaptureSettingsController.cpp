/*
 * Ties one preset to a settings view, two hosted panes and the desktop cover. Setting the
 * represented object passes it to the base class and then to both hosted panes, and the change
 * handler copies the preset's picture, icon and replace values to the cover. A click on a cover
 * check box goes through the bindings to the preset first, then through refreshDesktopView, which
 * may open the picture chooser and then runs the same copying step. Two file-scope variables,
 * shared by all controllers, keep that chooser from opening twice for one click.
 */
#include "CaptureSettingsController.h"

#include "CameraController.h"
#include "DesktopCover.h"
#include "MouseSettingsController.h"
#include "Preset.h"
#include "PresetBindings.h"
#include "SettingsPanes.h"
#include "VMRAVFoundationLoader.h"
#include "VMRAlert.h"
#include "NSFileManager+NameForTempFile.h"

#include <QCheckBox>
#include <QDir>
#include <QFileDialog>
#include <QHeaderView>
#include <QImageReader>
#include <QTreeView>
#include <QFileInfo>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace {

const QString kReplaceDesktopBackground = QStringLiteral("replaceDesktopBackground");
const QString kShowDesktopIcons = QStringLiteral("showDesktopIcons");
const QString kDesktopBackgroundFile = QStringLiteral("desktopBackgroundFile");

// False for an empty path and for a folder, so a preset that names either counts as having no
// picture.
bool fileExists(const QString& path)
{
    return !path.isEmpty() && QFileInfo(NSFileManagerNameForTempFile::expandTilde(path)).isFile();
}

// The pictures Qt reads, as one filter, and every file as the other.
QStringList pictureFilters()
{
    QStringList patterns;
    for (const QByteArray& format : QImageReader::supportedImageFormats())
        patterns << QStringLiteral("*.") + QString::fromLatin1(format);
    return {QObject::tr("Images (%1)").arg(patterns.join(u' ')), QObject::tr("All Files (*)")};
}

// Blocks in the dialog's own event loop until it closes, so other handlers can run meanwhile.
// Answers an empty string when the dialog is cancelled.
QString pickPicture(const QString& folder, const QString& fileName)
{
    QFileDialog dialog(VMRAlert::parentForAlerts(), QObject::tr("Choose a desktop picture"), folder);
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setNameFilters(pictureFilters());
    if (!fileName.isEmpty())
        dialog.selectFile(QDir(folder).filePath(fileName));
    // Wide enough for the names, sizes and dates of its list side by side.
    dialog.resize(820, 520);
    // findChild gives null when the dialog has no tree view of its own; the name column is widened
    // only where there is one.
    if (auto* list = dialog.findChild<QTreeView*>())
        list->header()->resizeSection(0, 360);
    return dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty() ? dialog.selectedFiles().first() : QString();
}

// The preset whose cover fell back after a cancelled chooser, until the fall-back has run: the
// other handlers of the same tick (the check box's and the preset observers') ask no second time.
const Preset* cancelledFor = nullptr;
// True while refreshDesktopView has the chooser open. The dialog runs an event loop, so the method
// can be entered again from it; the flag stops a second chooser.
bool choosing = false;

} // namespace

CaptureSettingsController::CaptureSettingsController(std::shared_ptr<DesktopCover> desktop, QObject* parent)
    : VMRNSViewController(parent),
      background_(std::move(desktop)),
      mouseController_(new MouseSettingsController(this)),
      cameraController_(new CameraController(this)),
      bindings_(new PresetBindings(static_cast<VMRNSViewController*>(this))),
      picker_([](const QString& folder, const QString& fileName) { return pickPicture(folder, fileName); })
{
}

CaptureSettingsController::~CaptureSettingsController() = default;

void CaptureSettingsController::setRepresentedObject(const QVariant& object)
{
    if (object == representedObject())
        return;
    VMRNSViewController::setRepresentedObject(object);
    mouseController_->setRepresentedObject(object);
    cameraController_->setRepresentedObject(object);
}

// Ignores its arguments and reads the current represented object, which is why refreshDesktopView
// can call it with empty variants. Without a preset the cover gets no picture, no icons and no
// replacing.
void CaptureSettingsController::representedObjectChangedNewObject(const QVariant&, const QVariant&)
{
    if (!background_)
        return;
    Preset* preset = SettingsPanes::presetFrom(representedObject());
    background_->setImageName(preset ? preset->valueForKey(kDesktopBackgroundFile).toString() : QString());
    background_->setShowIcons(preset && preset->valueForKey(kShowDesktopIcons).toBool());
    // Comes after the picture and the icons because this setter redraws by itself, while the other
    // two only take effect at the next redraw. Set earlier, it would draw with the previous
    // picture.
    background_->setReplaceDesktop(preset && preset->valueForKey(kReplaceDesktopBackground).toBool());
    background_->redraw();
}

void CaptureSettingsController::refreshDesktopView()
{
    Preset* preset = SettingsPanes::presetFrom(representedObject());
    if (preset && !choosing && cancelledFor != preset && preset->valueForKey(kReplaceDesktopBackground).toBool()
        && !fileExists(preset->valueForKey(kDesktopBackgroundFile).toString())) {
        choosing = true;
        chooseDesktopPicture();
        choosing = false;
        // The preset is checked again because chooseDesktopPicture returns nothing and leaves the
        // preset alone on cancel. This also catches a chosen path that is not a file.
        if (!fileExists(preset->valueForKey(kDesktopBackgroundFile).toString())) {
            // After the chooser has closed, so that the check box falls back visibly.
            cancelledFor = preset;
            QPointer<CaptureSettingsController> self(this);
            // The marker is cleared even if the pane has moved to another preset by then, but the
            // switch is turned off only when the pane still shows the preset that was asked about.
            QTimer::singleShot(100, this, [self, preset] {
                cancelledFor = nullptr;
                if (self && SettingsPanes::presetFrom(self->representedObject()) == preset)
                    preset->setValueForKey(kReplaceDesktopBackground, false);
            });
        }
    }
    representedObjectChangedNewObject(QVariant(), QVariant());
}

// Starts the picker at the current picture: /data/pics/a.png gives the folder /data/pics and the
// name a.png, and no picture gives two empty strings. An empty answer, or no picker at all, leaves
// the preset unchanged.
void CaptureSettingsController::chooseDesktopPicture()
{
    Preset* preset = SettingsPanes::presetFrom(representedObject());
    if (!preset)
        return;
    const QString current = NSFileManagerNameForTempFile::expandTilde(preset->valueForKey(kDesktopBackgroundFile).toString());
    QString folder, name;
    if (!current.isEmpty()) {
        const QFileInfo info(current);
        folder = info.absolutePath();
        name = info.fileName();
    }
    const QString chosen = picker_ ? picker_(folder, name) : QString();
    if (!chosen.isEmpty())
        preset->setValueForKey(kDesktopBackgroundFile, chosen);
}

bool CaptureSettingsController::userCanChangeShowMouseOption() const
{
    return !VMRAVFoundationLoader::availableOnThisOS();
}

QString CaptureSettingsController::showMouseToolTip() const
{
    return userCanChangeShowMouseOption() ? tr("Shows or hides the mouse pointer in the recording")
                                          : tr("Sorry - this option is currently unavailable under Lion");
}

QWidget* CaptureSettingsController::loadView()
{
    auto* view = new QWidget;
    view->setObjectName(QStringLiteral("CaptureSettings"));
    auto* column = new QVBoxLayout(view);
    showMouseCheckBox_ = new QCheckBox(tr("Show mouse pointer"), view);
    replaceCheckBox_ = new QCheckBox(tr("Replace desktop background"), view);
    showIconsCheckBox_ = new QCheckBox(tr("Show desktop icons"), view);
    auto* choose = new QPushButton(tr("Choose Picture..."), view);
    column->addWidget(showMouseCheckBox_);
    column->addWidget(replaceCheckBox_);
    column->addWidget(showIconsCheckBox_);
    column->addWidget(choose);
    column->addWidget(mouseController_->view());
    column->addWidget(cameraController_->view());
    column->addStretch(1);

    bindings_->bindCheckBox(showMouseCheckBox_, QStringLiteral("captureMouseEnabled"));
    bindings_->bindUpdate({}, [this](Preset* p) {
        showMouseCheckBox_->setEnabled(p && userCanChangeShowMouseOption());
        showMouseCheckBox_->setToolTip(showMouseToolTip());
    });
    // The bindings write the preset first (connected first); then the cover follows.
    bindings_->bindCheckBox(replaceCheckBox_, kReplaceDesktopBackground);
    bindings_->bindCheckBox(showIconsCheckBox_, kShowDesktopIcons);
    // clicked comes from the user and not from setChecked, so a box changed by the bindings does
    // not open the chooser.
    for (QCheckBox* box : {replaceCheckBox_, showIconsCheckBox_})
        connect(box, &QCheckBox::clicked, this, [this] { refreshDesktopView(); });
    connect(choose, &QPushButton::clicked, this, [this] {
        chooseDesktopPicture();
        refreshDesktopView();
    });
    return view;
}
