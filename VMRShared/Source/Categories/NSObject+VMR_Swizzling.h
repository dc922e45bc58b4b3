#pragma once
// Exchangeable method implementations, looked up by class name and selector name.
//
// C++ has no run-time method table, so code that wants an implementation to be replaceable at run
// time registers it in VMRMethodTable and calls it through the table:
//
//   VMRMethodTable::addMethod<QString(const Greeter*)>("Greeter", "hello", true, helloImpl);
//   QString s = VMRMethodTable::call<QString(const Greeter*)>("Greeter", "hello", true, &greeter);
//   NSObjectVMR_Swizzling::swizzleMethod("Greeter", "hello", "goodbye"); // every caller now swaps
//
// A method's type encoding is the text compared before an exchange; by default it is derived from
// the C++ signature, so equal signatures give equal text. Exchanges swap implementations only;
// each entry keeps its encoding. The table is process-wide and thread-safe.

#include "VMRException.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <any>
#include <functional>
#include <memory>
#include <typeinfo>

// Exception names.
inline const QString kUnknownMethodException = QStringLiteral("UnknownMethod");
inline const QString kSignatureProblemException = QStringLiteral("SignatureProblem");
inline const QString kSignatureMismatchException = QStringLiteral("SignatureMismatch");

// The type-encoding text of a C++ function signature.
template <typename Sig>
QByteArray methodTypeEncoding()
{
    return QByteArray(typeid(Sig).name());
}

// One method of the table. Its contents are read and exchanged through the table's lock.
struct VMRMethodEntry {
    std::any implementation; // a std::function of the method's signature
    QByteArray encoding;     // null: unknown signature
};
using VMRMethod = std::shared_ptr<VMRMethodEntry>;

class VMRMethodTable {
public:
    // Registers a method, replacing one of the same class, selector and kind. A null encoding
    // registers a method whose signature is unknown: it can be called but not exchanged.
    template <typename Sig>
    static void addMethod(const QString& clazz, const QString& selector, bool forInstance,
                          std::function<Sig> implementation, const QByteArray& encoding = methodTypeEncoding<Sig>())
    {
        addEntry(clazz, selector, forInstance, std::any(std::move(implementation)), encoding);
    }
    static void removeMethod(const QString& clazz, const QString& selector, bool forInstance);

    // The method, or null when the class has none of that selector and kind.
    static VMRMethod lookup(const QString& clazz, const QString& selector, bool forInstance);
    // The method; throws kUnknownMethodException "Cannot find %@ method %s on class %@" without one.
    static VMRMethod existing(const QString& clazz, const QString& selector, bool forInstance);
    static std::any implementation(const VMRMethod& method);
    static QByteArray encoding(const VMRMethod& method);
    static void exchangeImplementations(const VMRMethod& a, const VMRMethod& b);

    // The current implementation as a function of Sig. Throws kUnknownMethodException for a
    // missing method and kSignatureMismatchException when Sig is not the implementation's type.
    template <typename Sig>
    static std::function<Sig> function(const QString& clazz, const QString& selector, bool forInstance)
    {
        const std::any imp = implementation(existing(clazz, selector, forInstance));
        if (const auto* f = std::any_cast<std::function<Sig>>(&imp))
            return *f;
        throw VMRException(kSignatureMismatchException,
                           stringWithFormat("Method %@ of class %@ is not of the called type", selector, clazz));
    }
    template <typename Sig, typename... Args>
    static auto call(const QString& clazz, const QString& selector, bool forInstance, Args&&... args)
    {
        return function<Sig>(clazz, selector, forInstance)(std::forward<Args>(args)...);
    }

private:
    static void addEntry(const QString& clazz, const QString& selector, bool forInstance, std::any implementation,
                         const QByteArray& encoding);
};

// Names one method of the table and exchanges it with another.
class VMRMethodDetail {
public:
    // Throws kUnknownMethodException "Cannot find %@ method %s on class %@" when there is no such method.
    VMRMethodDetail(const QString& clazz, const QString& selector, bool forInstance);

    // The instance method of the object's class.
    static VMRMethodDetail methodOnInstance(const QObject* object, const QString& selector);
    // The instance method of a class named directly.
    static VMRMethodDetail methodOnInstance(const QString& clazz, const QString& selector);
    static VMRMethodDetail methodOnClass(const QString& clazz, const QString& selector);

    const QString& clazz() const { return clazz_; }
    const QString& selector() const { return selector_; }
    bool forInstance() const { return forInstance_; }

    // The method as the table holds it now (null when it was removed since).
    VMRMethod method() const;
    std::any implementation() const;
    QByteArray encoding() const;
    // "[class selector]"
    QString description() const;

    // Exchanges the two implementations after checking that both encodings exist and are equal;
    // answers false for a null other. Throws kSignatureProblemException or
    // kSignatureMismatchException with nothing exchanged.
    bool swizzleWith(const VMRMethodDetail* other) const;

private:
    QString clazz_;
    QString selector_;
    bool forInstance_;
};

// Class-level shortcuts; the first argument is the class whose methods change.
namespace NSObjectVMR_Swizzling {

// Exchanges the class's instance methods a and b.
void swizzleMethod(const QString& clazz, const QString& a, const QString& b);
// Exchanges the class's class method a with the instance method b of other's class.
void swizzleClassMethodWithInstanceMethodOn(const QString& clazz, const QString& a, const QString& b,
                                            const QString& other);
void swizzleClassMethodWithInstanceMethodOn(const QString& clazz, const QString& a, const QString& b,
                                            const QObject* other);
// Exchanges the class's class methods a and b.
void swizzleClassMethodWithClassMethod(const QString& clazz, const QString& a, const QString& b);

} // namespace NSObjectVMR_Swizzling
