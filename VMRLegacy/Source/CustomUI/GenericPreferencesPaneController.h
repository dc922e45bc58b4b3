#pragma once
// One pane of a GenericPreferencesController, made from a pane bundle's information dictionary:
// nib name, display name (key "paneName" of the bundle's "InfoPlist" strings table), icon,
// tool-tip entry, order and the resizing flags (only the string "YES" allows). Pane classes
// register a factory under their class name: built-in ones at start-up, those of a bundle's
// shared object from its glimtra_registerPreferencePanes() entry point. Main thread.

#include "PreferencesWindowController.h"

#include <QImage>
#include <QPointer>
#include <QVariant>
#include <QVariantMap>

#include <functional>
#include <memory>

class GenericPreferencesPaneController : public PreferencePane {
public:
    using Factory = std::function<std::unique_ptr<GenericPreferencesPaneController>(
        const QString& nibName, const QVariantMap& info, QObject* controller, const QString& bundlePath)>;

    // Throws VMRException "NSInternalInconsistencyException" with "Dictionary does not contain a
    // nibName, paneName, iconPath, or toolTip entry." when one of them is missing.
    GenericPreferencesPaneController(const QString& nibName, const QVariantMap& info, QObject* controller,
                                     const QString& bundlePath);
    ~GenericPreferencesPaneController() override;

    static void registerPaneClass(const QString& className, Factory factory);
    static bool isPaneClassRegistered(const QString& className);
    static Factory factoryForClass(const QString& className);
    // The value of key in the bundle's strings table `table` ("<table>.strings" in the bundle's
    // resources, the preferred language's .lproj first); empty when absent.
    static QString localizedString(const QString& bundlePath, const QString& table, const QString& key);

    QString nibName() const { return nibName_; }
    QString iconPath() const { return iconPath_; }
    QString toolTip() const { return toolTip_; }
    QVariant order() const { return order_; }
    QObject* controller() const { return controller_; }
    QString bundlePath() const { return bundlePath_; }
    QWidget* prefsView() const { return prefsView_; }
    void setPrefsView(QWidget* view) { prefsView_ = view; }

    QString paneName() const override { return paneName_; }
    // Loaded from the bundle's resources on first use, then kept.
    QImage paneIcon() override;
    QString paneToolTip() const override { return QString(); }
    // prefsView, loading the nib first when there is none yet; null when that fails.
    QWidget* paneView() override;
    bool allowsHorizontalResizing() const override { return allowsHorizontalResizing_; }
    bool allowsVerticalResizing() const override { return allowsVerticalResizing_; }

protected:
    // Builds the pane's view and sets prefsView; pane classes override it. True on success.
    virtual bool loadNib(const QString& nibName);

private:
    QPointer<QObject> controller_;
    QString nibName_;
    QString paneName_;
    QString iconPath_;
    QString toolTip_;
    QVariant order_;
    QImage paneIcon_;
    bool iconLoaded_ = false;
    bool allowsHorizontalResizing_ = false;
    bool allowsVerticalResizing_ = false;
    QPointer<QWidget> prefsView_; // the window deletes it once it holds it
    QString bundlePath_;
};

// What a pane bundle's shared object exports: it registers its pane classes.
extern "C" {
using GlimtraRegisterPreferencePanes = void (*)();
}
