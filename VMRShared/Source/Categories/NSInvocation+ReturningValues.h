#pragma once
// A call packaged with its selector name and the type encoding of its result, whose result is
// read back typed after invoke(). Encodings: "v" void, "c" char and bool, "i" int, "@" objects
// (QVariant and the Qt value types a QVariant holds), "d" double, "f" float, "q" long long,
// "l" long, "I" unsigned, "Q" unsigned long long; other types get their C++ type name. An
// invocation is used by one thread at a time.

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

#include <any>
#include <functional>
#include <type_traits>
#include <typeinfo>

class MethodSignature {
public:
    MethodSignature() = default;
    explicit MethodSignature(QByteArray returnType) : returnType_(std::move(returnType)) {}

    template <typename R>
    static MethodSignature forReturnType()
    {
        return MethodSignature(encodingOf<R>());
    }
    template <typename R>
    static QByteArray encodingOf()
    {
        using T = std::remove_cv_t<std::remove_reference_t<R>>;
        if constexpr (std::is_void_v<T>)
            return "v";
        else if constexpr (std::is_same_v<T, char> || std::is_same_v<T, signed char> || std::is_same_v<T, bool>)
            return "c";
        else if constexpr (std::is_same_v<T, int>)
            return "i";
        else if constexpr (std::is_same_v<T, unsigned>)
            return "I";
        else if constexpr (std::is_same_v<T, long>)
            return "l";
        else if constexpr (std::is_same_v<T, long long>)
            return "q";
        else if constexpr (std::is_same_v<T, unsigned long long>)
            return "Q";
        else if constexpr (std::is_same_v<T, double>)
            return "d";
        else if constexpr (std::is_same_v<T, float>)
            return "f";
        else if constexpr (std::is_same_v<T, QVariant> || std::is_same_v<T, QString> || std::is_same_v<T, QByteArray> ||
                           std::is_same_v<T, QVariantMap> || std::is_same_v<T, QVariantList> ||
                           std::is_same_v<T, QStringList>)
            return "@";
        else
            return QByteArray(typeid(T).name());
    }

    const QByteArray& methodReturnType() const { return returnType_; }
    bool isReturnType(const char* encoding) const { return returnType_ == encoding; }
    bool isVoidReturnType() const { return isReturnType("v"); }
    bool isCharReturnType() const { return isReturnType("c"); }
    bool isObjectReturnType() const { return isReturnType("@"); }
    bool isIntReturnType() const { return isReturnType("i"); }

private:
    QByteArray returnType_;
};

class Invocation {
public:
    template <typename R>
    static Invocation create(const QString& selector, std::function<R()> body)
    {
        Invocation inv;
        inv.selector_ = selector;
        inv.signature_ = MethodSignature::forReturnType<R>();
        inv.body_ = [body = std::move(body)]() -> std::any {
            if constexpr (std::is_void_v<R>) {
                body();
                return {};
            } else {
                return std::any(body());
            }
        };
        inv.toObject_ = [](const std::any& a) -> QVariant {
            if constexpr (std::is_void_v<R>)
                return {};
            else if constexpr (std::is_constructible_v<QVariant, R>)
                return a.has_value() ? QVariant(std::any_cast<R>(a)) : QVariant();
            else
                return {};
        };
        return inv;
    }

    const QString& selector() const { return selector_; }
    const MethodSignature& methodSignature() const { return signature_; }

    // Runs the call and keeps its result; exceptions pass through.
    void invoke();

    // The result of the last invoke() (zero or invalid before one). A signature of another return
    // type calls badReturnMade().
    int intReturnValue() const;
    char charReturnValue() const;
    QVariant objectReturnValue() const;
    // Throws VMRException "CantHandleReturnType" ("Don't know how to handle return type %s for
    // method %@").
    [[noreturn]] void badReturnMade() const;

private:
    QString selector_;
    MethodSignature signature_;
    std::function<std::any()> body_;
    std::function<QVariant(const std::any&)> toObject_;
    std::any result_;
};
