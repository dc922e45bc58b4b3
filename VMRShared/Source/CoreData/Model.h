#pragma once
// One store of the application: the XML store file "<application-support folder>/<storeName>",
// the newest version of its model, the coordinator and one context, all made on first use.
//
// Opening (first persistentStoreCoordinator() call): the newest model opens the file, or the
// store is upgraded one model version at a time (IncrementalUpgrader, a backup at every step);
// when that fails, the newest backup that the newest model opens is put in place (the current
// file is moved aside as "<storeName>.replaced-<date and time>", never deleted); when there is
// none, an automatic fix by name is tried if allowed; and last the user is asked (VMRAlert)
// whether to revert to defaults, which moves the store file to the Trash and starts an empty
// store. This runs once per process; later calls answer whatever coordinator was left.
//
// Main thread; the context it makes has its own lock for other threads.

#include "ObjectContext.h"
#include "ObjectModel.h"
#include "StoreCoordinator.h"
#include "VMRException.h"

#include <QString>
#include <QUrl>

#include <memory>

// Told once when the context has been made. Methods have empty defaults: a delegate that does
// not care is simply not told.
class ModelDelegate {
public:
    virtual ~ModelDelegate() = default;
    virtual void managedObjectContextCreated(ObjectContext* context) { (void)context; }
};

class Model {
public:
    // Throws "NoModel" ("Must instantiate with a model name" / "... a store name") for empty
    // names. The delegate is not owned and must outlive the model or be cleared.
    Model(const QString& modelName, const QString& storeName, ModelDelegate* delegate);
    ~Model();
    Model(const Model&) = delete;
    Model& operator=(const Model&) = delete;

    // nullptr when no coordinator could be made; the context stays the model's.
    ObjectContext* managedObjectContext();
    std::shared_ptr<StoreCoordinator> persistentStoreCoordinator();
    // The newest model of the model folder; throws "Models" ("No models are present with name %@")
    // when there is none, and when its file does not read.
    std::shared_ptr<const ObjectModel> managedObjectModel();
    // True once the context exists; never opens anything.
    bool hasManagedObjectContext() const { return context_ != nullptr; }
    void setUndoEnabled(bool enabled);

    bool allowAutomaticFixing() const { return allowAutomaticFixing_; }
    void setAllowAutomaticFixing(bool allow) { allowAutomaticFixing_ = allow; }
    QString modelName() const { return modelName_; }
    void setModelName(const QString& name) { modelName_ = name; }
    QString storeName() const { return storeName_; }
    void setStoreName(const QString& name) { storeName_ = name; }
    ModelDelegate* delegate() const { return delegate_; }
    void setDelegate(ModelDelegate* delegate) { delegate_ = delegate; }
    void setPersistentStoreCoordinator(std::shared_ptr<StoreCoordinator> coordinator) { coordinator_ = std::move(coordinator); }
    void setManagedObjectModel(std::shared_ptr<const ObjectModel> model) { model_ = std::move(model); }
    void setManagedObjectContext(std::shared_ptr<ObjectContext> context) { context_ = std::move(context); }

    // "CFBundleName" of the main bundle, else "CFBundleExecutable".
    QString appName() const;
    // <application support ($XDG_DATA_HOME), else the temporary folder>/<appName>.
    QString applicationSupportFolder() const;
    // The store's file URL; creates the folder when nothing is at its path.
    QUrl urlForStoreName() const;

    // The recovery steps of the opening sequence.
    // True when the newest model opened the store on the current coordinator. False for a version
    // mismatch and for any other error, which is logged and kept in lastOpenError(): the caller
    // goes on with its recovery instead of ending the application.
    bool setupPersistentStoreWithLatestModel(const QUrl& storeURL);
    // The newest backup that the newest model opens (the coordinator is then dropped); empty
    // when there is none.
    QUrl tryToDowngradeToOlderDatafile(const QUrl& storeURL);
    bool tryToAutomatciallyFix();
    // Asks "Revert to Defaults" or "Terminate"; see the top of this file.
    void failTryToReset(const QString& message);

    // The last open error that was not a version mismatch; null when there was none.
    VMRError lastOpenError() const { return lastOpenError_; }
    // The "Error opening settings" alert for such an error, with "Quit" and "Send to Support"
    // (which composes the support e-mail); answers true when support was chosen. It does not end
    // the application; the caller decides.
    static bool showOpenErrorAlert(const VMRError& error);

private:
    QString modelName_;
    QString storeName_;
    ModelDelegate* delegate_ = nullptr;
    bool allowAutomaticFixing_ = false;
    bool openAttempted_ = false;
    VMRError lastOpenError_;
    // Released in reverse order: context, coordinator, model.
    std::shared_ptr<const ObjectModel> model_;
    std::shared_ptr<StoreCoordinator> coordinator_;
    std::shared_ptr<ObjectContext> context_;
};
