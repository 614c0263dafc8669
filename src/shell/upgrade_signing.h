// Authenticity of the executables the suite distributes through the application database:
// Ed25519 detached signatures (libsodium) over the module, the target, the version and the
// SHA-256 digest of the packed executable, and a second one over the same and the packed
// size, so that a workstation can bound what it downloads before it reads it. The
// administrator's secret key lives in a file
// named by the deployment; the program verifies with the public key built into it.
#pragma once

#include "platform/app_error.h"

#include <QByteArray>
#include <QString>

#include <stdexcept>

// A failure of the upgrade machinery; the text is the operator's.
class EUpgrade : public EAppError {
public:
    using EAppError::EAppError;
};

// A key file that cannot be used.
class EUpgradeKey : public EUpgrade {
public:
    using EUpgrade::EUpgrade;
};

inline constexpr int kUpgradePublicKeySize = 32;
inline constexpr int kUpgradeSignatureSize = 64;
inline constexpr int kUpgradeDigestSize = 32;

// The public key this build verifies with (the CMake option SHW_UPGRADE_PUBLIC_KEY); empty
// when the build has none, and then every upgrade is refused.
QByteArray UpgradePublicKey();

// Tests only: replaces the built-in key for the scope's lifetime. Nothing outside the
// program's own code reaches it.
class TUpgradeKeyOverride {
public:
    explicit TUpgradeKeyOverride(const QByteArray& publicKey);
    ~TUpgradeKeyOverride();
    TUpgradeKeyOverride(const TUpgradeKeyOverride&) = delete;
    TUpgradeKeyOverride& operator=(const TUpgradeKeyOverride&) = delete;

private:
    bool hadOverride_;
    QByteArray previous_;
};

QByteArray Sha256(const QByteArray& data);

// A SHA-256 digest over data given piece by piece.
class TSha256Stream {
public:
    TSha256Stream();
    void Add(const QByteArray& data);
    QByteArray Final(); // once

private:
    alignas(64) unsigned char state_[512];
};

// The bytes that are signed: each field with its length, so no two different packages
// give the same message. Builds that check no size verify the first form; this one and
// later verify the second, which also binds the packed size.
QByteArray UpgradeSignedMessage(const QString& module, const QString& targetOS,
                                const QString& version, const QByteArray& digest);
QByteArray UpgradeSignedMessage(const QString& module, const QString& targetOS,
                                const QString& version, const QByteArray& digest,
                                qint64 packedSize);

// A signing key pair.
class TUpgradeSigner {
public:
    static TUpgradeSigner Generate();
    // Reads a key file written by SaveNew (hex text of the secret key). Throws EUpgradeKey.
    static TUpgradeSigner Load(const QString& path);

    // Writes the secret key to a new file readable by its owner only; an existing file is
    // never overwritten. Throws EUpgradeKey.
    void SaveNew(const QString& path) const;

    QByteArray PublicKey() const;
    QByteArray Sign(const QByteArray& message) const; // detached, 64 bytes

private:
    QByteArray secret_; // libsodium's 64-byte form (seed and public key)
};

// True when `signature` is `publicKey`'s signature of `message`.
bool VerifyUpgradeSignature(const QByteArray& publicKey, const QByteArray& message,
                            const QByteArray& signature);
