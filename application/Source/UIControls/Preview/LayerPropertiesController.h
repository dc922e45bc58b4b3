#pragma once
// The small floating panel where the user edits the options of the selected camera or
// watermark layer: opacity (percent) and border width (on a square-law scale, so that small
// borders get most of the slider's travel). Every change is handed to the delegate with the
// layer's reference ("camera" or a watermark's url). Each slider shows its value beside it.
// Main thread.

#include <QString>
#include <QVariantMap>
#include <QWidget>

class QLabel;
class QSlider;
class LayerPropertiesController;

class LayerPropertiesDelegate {
public:
    virtual ~LayerPropertiesDelegate() = default;
    virtual void propertiesChanged(LayerPropertiesController* panel, const QVariantMap& options, const QString& reference) = 0;
};

class LayerPropertiesController : public QWidget {
    Q_OBJECT
public:
    explicit LayerPropertiesController(QWidget* parent = nullptr);

    // Opens the panel over the parent window (kept open when it already is) with these options.
    void showOptions(const QVariantMap& options, LayerPropertiesDelegate* delegate, QWidget* onWindow,
                     const QString& reference);
    void hideOptions();
    void updateOptions(const QVariantMap& options);
    QVariantMap options() const { return options_; }
    QString reference() const { return reference_; }

    // The panel's controls read and write the options through these: square-law keys as their
    // slider value.
    QVariant valueForKey(const QString& key) const;
    void setValueForKey(const QVariant& value, const QString& key);
    static bool isSquareLawed(const QString& key);
    static double squareLawValue(double value, double maximum) { return value * value / maximum; }
    static double unsquareLawValue(double value, double maximum);
    static QString windowFrameAutosaveName() { return QStringLiteral("QuickProperties"); }

    // A value as the panel shows it beside its slider: "45 %", "9 px".
    static QString shownValue(const QString& key, double stored);

private:
    void sendChangeNotification();
    void readControls();
    void showValues();

    QVariantMap options_;
    QString reference_;
    LayerPropertiesDelegate* delegate_ = nullptr;
    QSlider* opacity_ = nullptr;
    QSlider* border_ = nullptr;
    QLabel* opacityValue_ = nullptr;
    QLabel* borderValue_ = nullptr;
    bool loading_ = false;
};
