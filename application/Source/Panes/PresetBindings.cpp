/*
 * Keeps a list of bindings, each pairing a preset key with a function that shows its value, and
 * runs those functions when the preset or a key changes. Observers are registered per distinct key
 * from the list as it stands, so each bind call that finds a preset drops them and registers
 * again. The showing_ flag is up during refreshes and observer calls, which keeps the controls'
 * handlers from writing a value back while it is being displayed.
 */
#include "PresetBindings.h"

#include "Preset.h"
#include "SettingsPanes.h"
#include "VMRNSViewController.h"

#include <QAbstractButton>
#include <QComboBox>

// No bindings exist yet, so observe() registers nothing here; the bind calls do that later.
PresetBindings::PresetBindings(VMRNSViewController* pane) : QObject(pane)
{
    connect(pane, &VMRNSViewController::representedObjectChanged, this,
            [this](const QVariant& object) { setPreset(SettingsPanes::presetFrom(object)); });
    preset_ = SettingsPanes::presetFrom(pane->representedObject());
    observe();
}

// The observer callbacks capture this object, so they have to be removed before it goes.
PresetBindings::~PresetBindings() { stopObserving(); }

void PresetBindings::bindCheckBox(QAbstractButton* box, const QString& key)
{
    box->setCheckable(true);
    Binding b{box, key, [this, box, key](Preset* p) {
                  box->setEnabled(p != nullptr);
                  box->setChecked(p && p->valueForKey(key).toBool());
              }};
    // toggled also fires when code checks the box. The first show below runs without showing_, and
    // there the comparison prevents a write: the box turns on because the key is already true.
    connect(box, &QAbstractButton::toggled, this, [this, key](bool on) {
        if (!showing_ && preset_ && preset_->valueForKey(key).toBool() != on)
            preset_->setValueForKey(key, on);
    });
    bindings_.append(b);
    b.show(preset_);
    if (preset_) {
        stopObserving();
        observe();
    }
}

void PresetBindings::bindComboBox(QComboBox* box, const QString& key)
{
    auto valueAt = [box](int i) { return box->itemData(i).isValid() ? box->itemData(i) : QVariant(box->itemText(i)); };
    Binding b{box, key, [box, key, valueAt](Preset* p) {
                  box->setEnabled(p != nullptr);
                  int found = -1;
                  if (p) {
                      const QVariant v = p->valueForKey(key);
                      // A value the preset does not have is shown by an empty-text entry where there is one.
                      const QVariant shown = v.isValid() ? v : QVariant(QString());
                      // The first match wins and ends the search. With entries None, A and B, the
                      // value B gives index 2; a value matching no entry leaves -1, which clears
                      // the selection.
                      for (int i = 0; i < box->count() && found < 0; ++i)
                          if (valueAt(i) == shown)
                              found = i;
                  }
                  box->setCurrentIndex(found);
              }};
    // activated comes from user choices only, not from setCurrentIndex, so showing a value does
    // not write it.
    connect(box, &QComboBox::activated, this, [this, key, valueAt](int index) {
        if (!showing_ && preset_ && index >= 0)
            preset_->setValueForKey(key, valueAt(index));
    });
    bindings_.append(b);
    b.show(preset_);
    if (preset_) {
        stopObserving();
        observe();
    }
}

// Each key gets its own binding with a copy of the function, so a refresh with two keys runs it
// twice. Without keys, a single binding with an empty key still follows changes of preset.
void PresetBindings::bindUpdate(const QStringList& keys, std::function<void(Preset*)> update)
{
    for (const QString& key : keys)
        bindings_.append(Binding{nullptr, key, update});
    if (keys.isEmpty())
        bindings_.append(Binding{nullptr, QString(), update});
    update(preset_);
    if (preset_) {
        stopObserving();
        observe();
    }
}

void PresetBindings::setPreset(Preset* preset)
{
    if (preset == preset_)
        return;
    // The observer ids belong to the old preset and must be removed before the pointer changes.
    stopObserving();
    preset_ = preset;
    observe();
    refresh();
}

void PresetBindings::refresh()
{
    showing_ = true;
    for (const Binding& b : bindings_)
        if (b.show)
            b.show(preset_);
    showing_ = false;
}

void PresetBindings::observe()
{
    if (!preset_)
        return;
    QStringList keys;
    for (const Binding& b : bindings_)
        if (!b.key.isEmpty() && !keys.contains(b.key))
            keys.append(b.key);
    // Bindings that share a key share one observer, which shows them all.
    for (const QString& key : keys) {
        observers_.append(preset_->addObserver(key, [this, key](const Observable::Change&) {
            showing_ = true;
            for (const Binding& b : bindings_)
                if (b.key == key && b.show)
                    b.show(preset_);
            showing_ = false;
        }));
    }
}

void PresetBindings::stopObserving()
{
    if (preset_)
        for (quint64 id : observers_)
            preset_->removeObserver(id);
    observers_.clear();
}
