/*
 * Ties widgets to observable values, in both directions for the user-default controls. Each of
 * those is set up in the same order: configure the widget, follow() the default so that the stored
 * value appears, and only then connect the signal that stores the user's input. The key doubles as
 * the widget's object name.
 */
#include "PaneControls.h"

#include "UserDefaults.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QSpinBox>
#include <QSignalBlocker>

namespace PaneControls {

QLabel* noteWhile(Observable& object, const QString& key, const QString& text, QWidget* parent)
{
    auto* note = new QLabel(text, parent);
    note->setObjectName(key);
    note->setWordWrap(true);
    QSizePolicy keep = note->sizePolicy();
    keep.setRetainSizeWhenHidden(true);
    note->setSizePolicy(keep);
    follow(object, key, note, [note](const QVariant& v) { note->setVisible(v.toBool()); });
    return note;
}

QCheckBox* defaultsCheckBox(const QString& key, const QString& title, QWidget* parent, std::function<void(bool)> afterChange)
{
    auto* box = new QCheckBox(title, parent);
    box->setObjectName(key);
    follow(
        UserDefaults::standard(), key, box,
        [box, key](const QVariant&) {
            // Without the blocker, setChecked() would emit toggled, store the value again and run
            // afterChange for a change the user did not make.
            const QSignalBlocker quiet(box);
            box->setChecked(UserDefaults::standard().boolForKey(key));
        },
        Observable::ObserveOnMainThread);
    QObject::connect(box, &QCheckBox::toggled, box, [key, afterChange](bool on) {
        UserDefaults::standard().setBool(key, on);
        // Called after the value is stored, so the callback can read the new setting from the
        // defaults.
        if (afterChange)
            afterChange(on);
    });
    return box;
}

QSpinBox* defaultsSpinBox(const QString& key, int minimum, int maximum, const QString& suffix, QWidget* parent)
{
    auto* box = new QSpinBox(parent);
    box->setObjectName(key);
    // Set before the first value is shown, since QSpinBox clamps to its range: with a maximum of
    // 100, a stored 500 shows as 100, while the default stays 500 because signals are blocked.
    box->setRange(minimum, maximum);
    box->setSuffix(suffix);
    box->setKeyboardTracking(false); // one change when the number is complete, not per digit
    follow(
        UserDefaults::standard(), key, box,
        [box, key](const QVariant&) {
            const QSignalBlocker quiet(box);
            box->setValue(int(UserDefaults::standard().integerForKey(key)));
        },
        Observable::ObserveOnMainThread);
    QObject::connect(box, &QSpinBox::valueChanged, box, [key](int value) { UserDefaults::standard().setInteger(key, value); });
    return box;
}

QLineEdit* defaultsLineEdit(const QString& key, QWidget* parent)
{
    auto* field = new QLineEdit(parent);
    field->setObjectName(key);
    auto show = [field, key] {
        const QSignalBlocker quiet(field);
        field->setText(UserDefaults::standard().stringForKey(key));
    };
    follow(UserDefaults::standard(), key, field, [show](const QVariant&) { show(); }, Observable::ObserveOnMainThread);
    // editingFinished also fires when the field merely loses focus, so an unchanged text is
    // compared first and not stored again.
    QObject::connect(field, &QLineEdit::editingFinished, field, [field, key, show] {
        const QString text = field->text().trimmed();
        if (text.isEmpty())
            show();
        else if (text != UserDefaults::standard().stringForKey(key))
            UserDefaults::standard().setObject(key, text);
    });
    return field;
}

QComboBox* defaultsComboBox(const QString& key, const QList<QPair<int, QString>>& choices, QWidget* parent)
{
    auto* box = new QComboBox(parent);
    box->setObjectName(key);
    for (const auto& [value, title] : choices)
        box->addItem(title, value);
    follow(
        UserDefaults::standard(), key, box,
        [box, key](const QVariant&) {
            const QSignalBlocker quiet(box);
            // findData() gives -1 for a stored value that is not among the choices, which leaves
            // the box with no selection.
            box->setCurrentIndex(box->findData(int(UserDefaults::standard().integerForKey(key))));
        },
        Observable::ObserveOnMainThread);
    // activated is emitted for a user's choice only, not for setCurrentIndex(), and also when the
    // current entry is picked again.
    QObject::connect(box, &QComboBox::activated, box, [box, key](int index) {
        UserDefaults::standard().setInteger(key, box->itemData(index).toInt());
    });
    return box;
}

void follow(Observable& object, const QString& key, QObject* control, std::function<void(const QVariant&)> apply, int options)
{
    apply(object.valueForKey(key));
    const Observable::ObserverId id = object.addObserver(key, [apply](const Observable::Change& c) { apply(c.newValue); }, options);
    // apply usually captures the widget, so the observer has to go when the control does. The
    // object is held by reference and must outlive the control.
    QObject::connect(control, &QObject::destroyed, [&object, id] { object.removeObserver(id); });
}

} // namespace PaneControls
