#pragma once
// Cocoa-style format strings ("%@", "%ld", "%2.2f", "%08x", ...) for the system's own message
// texts, so that they can stay verbatim in the code. Thread-safe; allocates only the result.
//
// "%@" prints an argument's description(): a QString as itself, a QVariant as a property-list
// style description, any object with a description() member (also through a pointer or a
// shared_ptr), "(null)" for a null pointer.

#include <QByteArray>
#include <QString>
#include <QVariant>
#include <concepts>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

class FormatArg;
QString describeVariant(const QVariant& v);

template <typename T>
concept HasDescription = requires(const T& t) {
    { t.description() } -> std::convertible_to<QString>;
};

class FormatArg {
public:
    enum class Kind { Signed, Unsigned, Double, Text, Char, Pointer };

    template <std::integral T>
        requires(!std::same_as<T, bool> && !std::same_as<T, char>)
    FormatArg(T v)
    {
        if constexpr (std::is_signed_v<T>) {
            kind_ = Kind::Signed;
            i_ = static_cast<int64_t>(v);
        } else {
            kind_ = Kind::Unsigned;
            i_ = static_cast<int64_t>(static_cast<uint64_t>(v));
        }
    }
    template <typename E>
        requires std::is_enum_v<E>
    FormatArg(E v) : FormatArg(static_cast<std::underlying_type_t<E>>(v)) {}
    FormatArg(bool v) : kind_(Kind::Signed), i_(v ? 1 : 0) {}
    FormatArg(char c) : kind_(Kind::Char), i_(static_cast<unsigned char>(c)) {}
    FormatArg(double v) : kind_(Kind::Double), d_(v) {}
    FormatArg(float v) : kind_(Kind::Double), d_(v) {}
    FormatArg(const QString& s) : kind_(Kind::Text), s_(s) {}
    FormatArg(QStringView s) : kind_(Kind::Text), s_(s.toString()) {}
    FormatArg(QLatin1StringView s) : kind_(Kind::Text), s_(s) {}
    FormatArg(const QByteArray& b) : kind_(Kind::Text), s_(QString::fromUtf8(b)) {}
    FormatArg(const char* s) : kind_(Kind::Text), s_(s ? QString::fromUtf8(s) : QStringLiteral("(null)")) {}
    FormatArg(const std::string& s) : kind_(Kind::Text), s_(QString::fromStdString(s)) {}
    FormatArg(std::string_view s) : kind_(Kind::Text), s_(QString::fromUtf8(s.data(), qsizetype(s.size()))) {}
    FormatArg(std::nullptr_t) : kind_(Kind::Text), s_(QStringLiteral("(null)")) {}
    FormatArg(const QVariant& v);
    template <HasDescription T>
    FormatArg(const T& obj) : kind_(Kind::Text), s_(obj.description()) {}
    template <HasDescription T>
    FormatArg(T* obj) : kind_(Kind::Text), s_(obj ? QString(obj->description()) : QStringLiteral("(null)")) {}
    template <HasDescription T>
    FormatArg(const std::shared_ptr<T>& obj) : FormatArg(obj.get()) {}
    template <typename T>
        requires(!HasDescription<T> && !std::same_as<std::remove_cv_t<T>, char>)
    FormatArg(T* p) : kind_(Kind::Pointer), i_(static_cast<int64_t>(reinterpret_cast<uintptr_t>(p))) {}

    Kind kind() const { return kind_; }
    int64_t asSigned() const;
    uint64_t asUnsigned() const;
    double asDouble() const;
    QString asText() const; // what "%@" and "%s" print

private:
    Kind kind_ = Kind::Text;
    int64_t i_ = 0;
    double d_ = 0;
    QString s_;
};

// Formats with already converted arguments; the variadic form below is the one to call.
QString formatWithArgs(QStringView format, const FormatArg* args, size_t count);

template <typename... Args>
QString stringWithFormat(QStringView format, const Args&... args)
{
    if constexpr (sizeof...(Args) == 0) {
        return formatWithArgs(format, nullptr, 0);
    } else {
        const FormatArg converted[] = {FormatArg(args)...};
        return formatWithArgs(format, converted, sizeof...(Args));
    }
}

template <typename... Args>
QString stringWithFormat(const char* format, const Args&... args)
{
    return stringWithFormat(QStringView(QString::fromUtf8(format)), args...);
}

template <typename... Args>
QString stringWithFormat(const QString& format, const Args&... args)
{
    return stringWithFormat(QStringView(format), args...);
}
