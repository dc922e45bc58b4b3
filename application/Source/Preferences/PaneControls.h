#pragma once
// Small helpers the preference panes share for their controls. Main thread.

#include <QCheckBox>
#include <QString>

#include <functional>

class Observable;
class QObject;
class QVariant;
class QWidget;

namespace PaneControls {

// A check box on a boolean user default: it shows the stored value, follows later changes of it
// (from anywhere), and stores what the user ticks, then calls afterChange (may be empty).
QCheckBox* defaultsCheckBox(const QString& key, const QString& title, QWidget* parent,
                            std::function<void(bool)> afterChange = {});

// Calls apply with the object's value of key now and after every change notice of it, for as
// long as control lives. Options as for Observable::addObserver (changes made on other threads
// need ObserveOnMainThread).
void follow(Observable& object, const QString& key, QObject* control, std::function<void(const QVariant&)> apply,
            int options = 0);

} // namespace PaneControls
