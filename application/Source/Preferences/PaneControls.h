#pragma once
// Small helpers the preference panes share for their controls. Main thread.

#include <QCheckBox>
#include <QList>
#include <QPair>
#include <QString>

#include <functional>

class Observable;
class QComboBox;
class QLabel;
class QLineEdit;
class QObject;
class QSpinBox;
class QVariant;
class QWidget;

namespace PaneControls {

// A check box on a boolean user default: it shows the stored value, follows later changes of it
// (from anywhere), and stores what the user ticks, then calls afterChange (may be empty).
QCheckBox* defaultsCheckBox(const QString& key, const QString& title, QWidget* parent,
                            std::function<void(bool)> afterChange = {});

// The same for an integer default, within minimum..maximum (the unit after the number).
QSpinBox* defaultsSpinBox(const QString& key, int minimum, int maximum, const QString& suffix, QWidget* parent);
// A text default, stored when the user has finished editing; an empty text is refused (the
// stored one comes back), as a default that names files must name something.
QLineEdit* defaultsLineEdit(const QString& key, QWidget* parent);
// An integer default chosen by title: each choice stores its value.
QComboBox* defaultsComboBox(const QString& key, const QList<QPair<int, QString>>& choices, QWidget* parent);

// A note shown under the controls only while key of object is true (a setting that takes effect
// at the next start): its room is kept while it is hidden, so that showing it moves nothing and
// squeezes no control of the pane; it wraps within the pane's width.
QLabel* noteWhile(Observable& object, const QString& key, const QString& text, QWidget* parent);

// Calls apply with the object's value of key now and after every change notice of it, for as
// long as control lives. Options as for Observable::addObserver (changes made on other threads
// need ObserveOnMainThread).
void follow(Observable& object, const QString& key, QObject* control, std::function<void(const QVariant&)> apply,
            int options = 0);

} // namespace PaneControls
