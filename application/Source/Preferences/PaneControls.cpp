#include "PaneControls.h"

#include "UserDefaults.h"

#include <QCheckBox>
#include <QSignalBlocker>

namespace PaneControls {

QCheckBox* defaultsCheckBox(const QString& key, const QString& title, QWidget* parent, std::function<void(bool)> afterChange)
{
    auto* box = new QCheckBox(title, parent);
    box->setObjectName(key);
    follow(
        UserDefaults::standard(), key, box,
        [box, key](const QVariant&) {
            const QSignalBlocker quiet(box);
            box->setChecked(UserDefaults::standard().boolForKey(key));
        },
        Observable::ObserveOnMainThread);
    QObject::connect(box, &QCheckBox::toggled, box, [key, afterChange](bool on) {
        UserDefaults::standard().setBool(key, on);
        if (afterChange)
            afterChange(on);
    });
    return box;
}

void follow(Observable& object, const QString& key, QObject* control, std::function<void(const QVariant&)> apply, int options)
{
    apply(object.valueForKey(key));
    const Observable::ObserverId id = object.addObserver(key, [apply](const Observable::Change& c) { apply(c.newValue); }, options);
    QObject::connect(control, &QObject::destroyed, [&object, id] { object.removeObserver(id); });
}

} // namespace PaneControls
