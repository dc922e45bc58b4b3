/*
 * Builds a form of two pop-ups, a check box and an optional notice, then ties the three controls
 * to preset keys. The pop-ups are filled before they are bound, because binding at once selects
 * the entry that matches the preset's value. From then on the bindings carry values both ways, so
 * the pane needs no handlers of its own.
 */
#include "MouseSettingsController.h"

#include "PresetBindings.h"
#include "VMRAVFoundationLoader.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QFormLayout>
#include <QLabel>

#include <algorithm>

// The cast names the PresetBindings constructor that follows the pane's represented object; the
// QObject one would only set a parent.
MouseSettingsController::MouseSettingsController(QObject* parent)
    : VMRNSViewController(parent), bindings_(new PresetBindings(static_cast<VMRNSViewController*>(this)))
{
}

QWidget* MouseSettingsController::loadView()
{
    auto* view = new QWidget;
    view->setObjectName(QStringLiteral("MouseSettings"));
    auto* form = new QFormLayout(view);
    leftClick_ = new QComboBox(view);
    rightClick_ = new QComboBox(view);
    leftClick_->setObjectName(QStringLiteral("leftClickAnimation"));
    rightClick_->setObjectName(QStringLiteral("rightClickAnimation"));
    for (QComboBox* box : {leftClick_, rightClick_}) {
        // No animation: the empty name, which names no composition; a preset without one shows it.
        box->addItem(tr("None"), QString(QLatin1String("")));
        // These entries carry no item data, so the binding stores and compares their text.
        for (const QVariant& v : availablePatches())
            box->addItem(v.toMap().value(QStringLiteral("name")).toString());
    }
    auto* sound = new QCheckBox(tr("Make a sound on mouse clicks"), view);
    form->addRow(tr("Left click:"), leftClick_);
    form->addRow(tr("Right click:"), rightClick_);
    form->addRow(sound);
    // An empty notice adds no row.
    const QString notice = VMRAVFoundationLoader::inputNoticeOnThisSession();
    if (!notice.isEmpty()) {
        auto* label = new QLabel(notice, view);
        label->setObjectName(QStringLiteral("inputNotice"));
        label->setWordWrap(true);
        form->addRow(label);
    }
    bindings_->bindComboBox(leftClick_, QStringLiteral("leftClickAnimation"));
    bindings_->bindComboBox(rightClick_, QStringLiteral("rightClickAnimation"));
    bindings_->bindCheckBox(sound, QStringLiteral("makeSoundOnMouseClick"));
    return view;
}
