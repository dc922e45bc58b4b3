#pragma once
// Ties a pane's controls to keys of the preset it shows: a control shows the key's value, a
// user change is written through the preset's setter (so undo and the dependent keys apply),
// and a change of the key from elsewhere shows in the control. A new preset (or none) rebinds
// every control at once; without a preset the controls are disabled. Main thread.

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>

class Preset;
class QAbstractButton;
class QComboBox;
class QWidget;
class VMRNSViewController;

class PresetBindings : public QObject {
    Q_OBJECT
public:
    explicit PresetBindings(QObject* parent = nullptr) : QObject(parent) {}
    // Follows the pane's represented object (whatever its observers switch says: the controls
    // always show the pane's preset).
    explicit PresetBindings(VMRNSViewController* pane);
    ~PresetBindings() override;

    // A check box (or other checkable button) on a boolean key.
    void bindCheckBox(QAbstractButton* box, const QString& key);
    // A pop-up whose items carry the key's values as their data (the text when they have none).
    void bindComboBox(QComboBox* box, const QString& key);
    // Called with the preset (or null) whenever it or one of the keys changes.
    void bindUpdate(const QStringList& keys, std::function<void(Preset*)> update);

    Preset* preset() const { return preset_; }
    void setPreset(Preset* preset);
    // Reads every bound key again.
    void refresh();

private:
    struct Binding {
        QPointer<QWidget> widget;
        QString key;
        std::function<void(Preset*)> show;
    };
    void observe();
    void stopObserving();

    QList<Binding> bindings_;
    Preset* preset_ = nullptr;
    QList<quint64> observers_;
    bool showing_ = false;
};
