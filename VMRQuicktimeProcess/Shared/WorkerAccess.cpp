/*
 * Makes random challenges, computes the keyed hash that answers one, and compares secrets.
 * proofMatches() recomputes the proof and passes both texts to sameSecret(), so input that
 * proofFor() rejects gives an empty proof and never matches.
 */
#include "WorkerAccess.h"

#include <QCryptographicHash>
#include <QMessageAuthenticationCode>
#include <QRandomGenerator>

#include <openssl/crypto.h>

QByteArray WorkerAccess::newChallenge()
{
    QByteArray bytes(32, Qt::Uninitialized);
    // Eight 32-bit words fill the 32 bytes exactly; as hexadecimal they become 64 characters,
    // within kMaxChallengeBytes.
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
    return sameSecret(proofFor(token, challenge), proof);
}

bool WorkerAccess::sameSecret(const QByteArray& a, const QByteArray& b)
{
    if (a.isEmpty() || a.size() != b.size())
        return false;
    return CRYPTO_memcmp(a.constData(), b.constData(), size_t(a.size())) == 0;
}
