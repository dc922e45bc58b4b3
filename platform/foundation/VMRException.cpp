/*
 * Builds the texts of exceptions and error objects. An exception formats its text once, when it is
 * constructed; an error formats on each call, and both its full and its short form start from
 * localizedDescription().
 */
#include "VMRException.h"

#include <QRegularExpression>

VMRException::VMRException(QString name, QString reason, QVariantMap userInfo)
    : name_(std::move(name)), reason_(std::move(reason)), userInfo_(std::move(userInfo))
{
    // what() is noexcept and hands out a bare pointer, so the UTF-8 bytes are made here and live
    // as long as the exception.
    what_ = description().toUtf8();
}

QString VMRException::description() const
{
    return stringWithFormat("%@: %@", name_, reason_);
}

QString VMRError::localizedDescription() const
{
    const QString d = userInfo.value(kErrorDescriptionKey).toString();
    if (!d.isEmpty())
        return d;
    return stringWithFormat("The operation couldn\u2019t be completed. (%@ error %ld.)", domain, code);
}

QString VMRError::descriptionWithShortReason() const
{
    const QString what = localizedDescription();
    QString reason = localizedFailureReason().trimmed();
    // The innermost error's message that an outer one quotes.
    static const QRegularExpression quotedError(QStringLiteral("Error Domain=\\S+ Code=-?\\d+ \""));
    QRegularExpressionMatch inner;
    for (QRegularExpressionMatchIterator it = quotedError.globalMatch(reason); it.hasNext();)
        inner = it.next();
    if (inner.hasMatch() && reason.endsWith(u'"'))
        reason = reason.mid(inner.capturedEnd()).chopped(1);
    const QStringList clauses = reason.split(QStringLiteral(": "));
    // Steps back to the last clause with a capital; without one it stops at 0 and keeps the whole
    // reason, as with "the sound could not be read (-2041)".
    qsizetype from = clauses.size() - 1;
    while (from > 0 && (clauses[from].isEmpty() || !clauses[from].front().isUpper()))
        --from;
    const QString heart = clauses.mid(from).join(QStringLiteral(": ")).trimmed();
    if (heart.isEmpty() || what.contains(heart))
        return what;
    return what + QStringLiteral(": ") + heart;
}

QString VMRError::description() const
{
    return stringWithFormat("Error Domain=%@ Code=%ld \"%@\"", domain, code, localizedDescription());
}
