#pragma once
// Proof that a server on the loopback interface is the worker whose access token a client holds,
// without the client handing the token to whatever listens on a port: the client sends a fresh
// random challenge, the worker answers with the HMAC-SHA256 of the challenge keyed by its token
// on every reply (also on a refusal). Thread-safe.

#include <QByteArray>

// Request header: a challenge of at most kMaxChallengeBytes printable bytes.
inline const QByteArray kVMRQuicktimeProcessChallengeHeader = QByteArrayLiteral("X-VMR-Challenge");
// Reply header: the proof, lower-case hexadecimal.
inline const QByteArray kVMRQuicktimeProcessProofHeader = QByteArrayLiteral("X-VMR-Proof");

class WorkerAccess {
public:
    static constexpr qsizetype kMaxChallengeBytes = 128;
    // 32 random bytes from the system generator, as hexadecimal.
    static QByteArray newChallenge();
    // Empty for an empty token or challenge, or a challenge above kMaxChallengeBytes.
    static QByteArray proofFor(const QByteArray& token, const QByteArray& challenge);
    // In time that does not depend on where the texts differ.
    static bool proofMatches(const QByteArray& token, const QByteArray& challenge, const QByteArray& proof);
    // Whether two secrets are equal, in time that does not depend on where they differ; false when
    // either is empty.
    static bool sameSecret(const QByteArray& a, const QByteArray& b);
};
