#pragma once
// The base of every preference pane: it reads its icon, order and resizing flags from its pane
// description (one entry of the application's pane list) and builds its view on first use.
// Pane classes register a maker under their class name, which the pane list names as
// "PrincipalClass". A pane's own values are observable, for the controls of its view.
//
// Main thread.

#include "Observable.h"

#include <QIcon>
#include <QObject>
#include <QPointer>
#include <QVariantMap>

#include <functional>

class PreferencesController;
class QWidget;

class GenericPreferencesPaneController2 : public QObject, public Observable {
public:
    using Maker = std::function<GenericPreferencesPaneController2*()>;

    GenericPreferencesPaneController2() = default;
    ~GenericPreferencesPaneController2() override;

    static void registerClass(const QString& className, Maker maker);
    static bool isClassRegistered(const QString& className);
    // A new pane of that class, or null when its maker gives none.
    static GenericPreferencesPaneController2* create(const QString& className);

    virtual QString paneName() const { return QStringLiteral("Name Me"); }
    virtual QString paneToolTip() const { return QStringLiteral("Put Tip Here"); }
    QVariant order() const { return dictionary_.value(QStringLiteral("Order")); }
    bool allowsHorizontalResizing() const { return dictionary_.value(QStringLiteral("AllowsHorizontalResizing")).toBool(); }
    bool allowsVerticalResizing() const { return dictionary_.value(QStringLiteral("AllowsVerticalResizing")).toBool(); }
    QIcon paneIcon();

    void setController(PreferencesController* controller) { controller_ = controller; }
    PreferencesController* controller() const { return controller_; }
    void setDictionary(const QVariantMap& dictionary) { dictionary_ = dictionary; }
    const QVariantMap& dictionary() const { return dictionary_; }
    QString className() const { return dictionary_.value(QStringLiteral("PrincipalClass")).toString(); }

    // The pane's view, built on first use; null when it cannot be built.
    QWidget* view();

protected:
    // Builds the view (the window takes it over); null when it cannot be made.
    virtual QWidget* loadView() = 0;

private:
    PreferencesController* controller_ = nullptr;
    QVariantMap dictionary_;
    QIcon icon_;
    bool iconLoaded_ = false;
    QPointer<QWidget> view_;
    bool viewTried_ = false;
};
