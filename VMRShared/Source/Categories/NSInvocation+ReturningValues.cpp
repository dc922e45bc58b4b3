/*
 * Runs a stored call and hands its type-erased result back as an int, a char or a QVariant.
 * invoke() fills result_, and each reader first compares the recorded return type with its own, so
 * a mismatch throws before the value is touched.
 */
#include "NSInvocation+ReturningValues.h"

#include "Format.h"
#include "VMRException.h"

void Invocation::invoke()
{
    result_ = body_ ? body_() : std::any();
}

int Invocation::intReturnValue() const
{
    if (!signature_.isIntReturnType())
        badReturnMade();
    return result_.has_value() ? std::any_cast<int>(result_) : 0;
}

char Invocation::charReturnValue() const
{
    if (!signature_.isCharReturnType())
        badReturnMade();
    if (!result_.has_value())
        return 0;
    // The encoding "c" covers bool, char and signed char, while any_cast matches exact types only,
    // so each is tried in turn.
    if (const bool* b = std::any_cast<bool>(&result_))
        return *b ? 1 : 0;
    if (const signed char* s = std::any_cast<signed char>(&result_))
        return char(*s);
    return std::any_cast<char>(result_);
}

QVariant Invocation::objectReturnValue() const
{
    if (!signature_.isObjectReturnType())
        badReturnMade();
    return toObject_ ? toObject_(result_) : QVariant();
}

void Invocation::badReturnMade() const
{
    throw VMRException(QStringLiteral("CantHandleReturnType"),
                       stringWithFormat("Don't know how to handle return type %s for method %@",
                                        signature_.methodReturnType(), selector_));
}
