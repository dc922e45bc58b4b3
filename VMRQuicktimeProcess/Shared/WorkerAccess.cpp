#include "WorkerAccess.h"

#include <QCryptographicHash>
#include <QMessageAuthenticationCode>
#include <QRandomGenerator>

QByteArray WorkerAccess::newChallenge()
{
    QByteArray bytes(32, Qt::Uninitialized);
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(bytes.data()), 8);
    return bytes.toHex();
}

QByteArray WorkerAccess::proofFor(const QByteArray& token, const QByteArray& challenge)
{
    if (token.isEmpty() || challenge.isEmpty() || challenge.size() > kMaxChallengeBytes)
        return QByteArray();
    return QMessageAuthenticationCode::hash(challenge, token, QCryptographicHash::Sha256).toHex();
}

bool WorkerAccess::proofMatches(const QByteArray& token, const QByteArray& challenge, const QByteArray& proof)
{
    const QByteArray expected = proofFor(token, challenge);
    if (expected.isEmpty() || expected.size() != proof.size())
        return false;
    unsigned char diff = 0;
    for (qsizetype i = 0; i < proof.size(); ++i)
        diff |= static_cast<unsigned char>(expected[i] ^ proof[i]);
    return diff == 0;
}
