/*
 * Signs and checks upgrade packages with libsodium: SHA-256 digests and detached Ed25519
 * signatures. A signer is generated or loaded from a hex key file, and signs the bytes that
 * UpgradeSignedMessage builds from module, target, version and digest. The checking side must
 * rebuild exactly the same bytes and pass them to VerifyUpgradeSignature with the key from
 * UpgradePublicKey. That key is the built-in one unless a TUpgradeKeyOverride is alive; the
 * override is process-wide state behind a mutex.
 */
#include "shell/upgrade_signing.h"

#include "platform/system_error.h"

#include <QFile>
#include <QMutex>

#include <sodium.h>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace {

QMutex gKeyLock;
// Kept apart from the bytes so that an empty override still counts as one and does not fall back
// to the built-in key.
bool gOverridden = false;
QByteArray gOverride;

void InitSodium() {
    // sodium_init returns 1 when the library is already initialised, so repeated calls are fine
    // and only a negative result is a failure.
    if (sodium_init() < 0)
        throw EUpgradeKey(QStringLiteral("签名库初始化失败"));
}

// Writes the length as four little-endian bytes before the field: "WIN64" becomes 05 00 00 00 and
// its five letters. Without the length, "ab" + "c" and "a" + "bc" would give the same message.
void AppendField(QByteArray& out, const QByteArray& field) {
    const quint32 n = quint32(field.size());
    for (int i = 0; i < 4; ++i)
        out.append(char((n >> (8 * i)) & 0xFF));
    out.append(field);
}

} // namespace

// Defined in upgrade_public_key.cpp, which alone sees the build option.
extern const char* const kBuiltInUpgradePublicKey;

QByteArray UpgradePublicKey() {
    {
        QMutexLocker locker(&gKeyLock);
        if (gOverridden)
            return gOverride;
    }
    const QByteArray key = QByteArray::fromHex(QByteArray(kBuiltInUpgradePublicKey));
    // A key of the wrong length becomes an empty one, which VerifyUpgradeSignature rejects by its
    // size.
    return key.size() == kUpgradePublicKeySize ? key : QByteArray();
}

// Saves the state it replaces, so overrides can nest; they must end in reverse order for the right
// key to come back.
TUpgradeKeyOverride::TUpgradeKeyOverride(const QByteArray& publicKey) {
    QMutexLocker locker(&gKeyLock);
    hadOverride_ = gOverridden;
    previous_ = gOverride;
    gOverridden = true;
    gOverride = publicKey;
}

TUpgradeKeyOverride::~TUpgradeKeyOverride() {
    QMutexLocker locker(&gKeyLock);
    gOverridden = hadOverride_;
    gOverride = previous_;
}

QByteArray Sha256(const QByteArray& data) {
    InitSodium();
    QByteArray digest(crypto_hash_sha256_BYTES, Qt::Uninitialized);
    crypto_hash_sha256(reinterpret_cast<unsigned char*>(digest.data()),
                       reinterpret_cast<const unsigned char*>(data.constData()),
                       quint64(data.size()));
    return digest;
}

TSha256Stream::TSha256Stream() {
    // The hash state lives in the object's own storage, which must be large enough for libsodium's
    // structure.
    static_assert(sizeof state_ >= sizeof(crypto_hash_sha256_state));
    InitSodium();
    crypto_hash_sha256_init(reinterpret_cast<crypto_hash_sha256_state*>(state_));
}

void TSha256Stream::Add(const QByteArray& data) {
    crypto_hash_sha256_update(reinterpret_cast<crypto_hash_sha256_state*>(state_),
                              reinterpret_cast<const unsigned char*>(data.constData()),
                              quint64(data.size()));
}

// Finishes the hash and uses up the state; no data may be added afterwards.
QByteArray TSha256Stream::Final() {
    QByteArray digest(crypto_hash_sha256_BYTES, Qt::Uninitialized);
    crypto_hash_sha256_final(reinterpret_cast<crypto_hash_sha256_state*>(state_),
                             reinterpret_cast<unsigned char*>(digest.data()));
    return digest;
}

// The field order, the prefix and the size as decimal text are all part of what is signed;
// changing any of them invalidates existing signatures.
QByteArray UpgradeSignedMessage(const QString& module, const QString& targetOS,
                                const QString& version, const QByteArray& digest,
                                qint64 packedSize) {
    QByteArray m("SHW-UPGRADE-2");
    AppendField(m, module.toUtf8());
    AppendField(m, targetOS.toUtf8());
    AppendField(m, version.toUtf8());
    AppendField(m, digest);
    AppendField(m, QByteArray::number(packedSize));
    return m;
}

// The form without the packed size. Its different prefix keeps a signature for one form from
// matching the other.
QByteArray UpgradeSignedMessage(const QString& module, const QString& targetOS,
                                const QString& version, const QByteArray& digest) {
    QByteArray m("SHW-UPGRADE-1");
    AppendField(m, module.toUtf8());
    AppendField(m, targetOS.toUtf8());
    AppendField(m, version.toUtf8());
    AppendField(m, digest);
    return m;
}

TUpgradeSigner TUpgradeSigner::Generate() {
    InitSodium();
    TUpgradeSigner s;
    s.secret_.resize(crypto_sign_SECRETKEYBYTES);
    unsigned char pk[crypto_sign_PUBLICKEYBYTES];
    crypto_sign_keypair(pk, reinterpret_cast<unsigned char*>(s.secret_.data()));
    return s;
}

TUpgradeSigner TUpgradeSigner::Load(const QString& path) {
    InitSodium();
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        throw EUpgradeKey(
            QStringLiteral("无法读取升级签名密钥文件%1：%2").arg(path, f.errorString()));
    // Trimming drops the newline that SaveNew writes after the key.
    const QByteArray text = f.read(4096).trimmed();
    const QByteArray secret = QByteArray::fromHex(text);
    // The secret key holds its public half; a file whose halves disagree is damaged.
    unsigned char pk[crypto_sign_PUBLICKEYBYTES];
    // fromHex skips characters that are not hex digits, so the bytes are encoded again and
    // compared with the text; a stray character inside the key is thus rejected.
    if (secret.size() != int(crypto_sign_SECRETKEYBYTES) || secret.toHex() != text.toLower() ||
        crypto_sign_ed25519_sk_to_pk(
            pk, reinterpret_cast<const unsigned char*>(secret.constData())) != 0)
        throw EUpgradeKey(QStringLiteral("升级签名密钥文件%1的内容无效").arg(path));
    unsigned char seed[crypto_sign_SEEDBYTES];
    unsigned char pk2[crypto_sign_PUBLICKEYBYTES];
    unsigned char sk2[crypto_sign_SECRETKEYBYTES];
    // pk was merely copied from the key's second half. Deriving the pair again from the seed in
    // the first half shows whether the two halves belong together.
    crypto_sign_ed25519_sk_to_seed(seed,
                                   reinterpret_cast<const unsigned char*>(secret.constData()));
    crypto_sign_seed_keypair(pk2, sk2, seed);
    // Wipes the secret copies from the stack before the comparison can throw.
    sodium_memzero(seed, sizeof seed);
    sodium_memzero(sk2, sizeof sk2);
    if (sodium_memcmp(pk, pk2, sizeof pk) != 0)
        throw EUpgradeKey(QStringLiteral("升级签名密钥文件%1的内容无效").arg(path));
    TUpgradeSigner s;
    s.secret_ = secret;
    return s;
}

void TUpgradeSigner::SaveNew(const QString& path) const {
    const QByteArray name = QFile::encodeName(path);
    // O_EXCL makes creation fail if the file exists, so a key is never overwritten; mode 0600
    // keeps it to its owner.
    const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        const int e = errno;
        throw EUpgradeKey(
            e == EEXIST
                ? QStringLiteral("文件%1已经存在，不会覆盖").arg(path)
                : QStringLiteral("无法创建文件%1：%2").arg(path, platform::SystemErrorText(e)));
    }
    const QByteArray text = secret_.toHex() + '\n';
    // A short write counts as failure, and fsync must succeed before the key is taken as saved.
    const bool ok =
        ::write(fd, text.constData(), size_t(text.size())) == text.size() && ::fsync(fd) == 0;
    // Saved first because close may change errno.
    const int e = errno;
    ::close(fd);
    if (!ok) {
        // A partial file left behind would make the next attempt fail with EEXIST.
        QFile::remove(path);
        throw EUpgradeKey(
            QStringLiteral("无法写入文件%1：%2").arg(path, platform::SystemErrorText(e)));
    }
}

QByteArray TUpgradeSigner::PublicKey() const {
    // An Ed25519 secret key in libsodium is the 32-byte seed followed by the 32-byte public key.
    return secret_.right(crypto_sign_PUBLICKEYBYTES);
}

QByteArray TUpgradeSigner::Sign(const QByteArray& message) const {
    InitSodium();
    QByteArray sig(crypto_sign_BYTES, Qt::Uninitialized);
    crypto_sign_detached(reinterpret_cast<unsigned char*>(sig.data()), nullptr,
                         reinterpret_cast<const unsigned char*>(message.constData()),
                         quint64(message.size()),
                         reinterpret_cast<const unsigned char*>(secret_.constData()));
    return sig;
}

bool VerifyUpgradeSignature(const QByteArray& publicKey, const QByteArray& message,
                            const QByteArray& signature) {
    InitSodium();
    // libsodium reads fixed lengths through bare pointers, so both sizes are checked before the
    // call; an empty key ends here as false.
    if (publicKey.size() != int(crypto_sign_PUBLICKEYBYTES) ||
        signature.size() != int(crypto_sign_BYTES))
        return false;
    return crypto_sign_verify_detached(
               reinterpret_cast<const unsigned char*>(signature.constData()),
               reinterpret_cast<const unsigned char*>(message.constData()), quint64(message.size()),
               reinterpret_cast<const unsigned char*>(publicKey.constData())) == 0;
}
