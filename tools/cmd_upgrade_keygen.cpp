// upgrade-keygen: the administrator's key pair that signs uploaded executables. The secret
// key goes to a new file only its owner can read (an existing file is never replaced); the
// public key is printed for the build (-DSHW_UPGRADE_PUBLIC_KEY=…).
#include "tool_command.h"

#include "shell/upgrade_signing.h"

#include <cstdio>

namespace {

const char* kHelp =
    "usage: shahengtong-tool upgrade-keygen SECRET_KEY_FILE\n"
    "  makes the key pair that signs uploaded executables: the secret key goes to the new\n"
    "  file SECRET_KEY_FILE (mode 0600; an existing file is never overwritten), the public\n"
    "  key (64 hex digits) to standard output, for cmake -DSHW_UPGRADE_PUBLIC_KEY=<hex>.\n"
    "  The uploading computer's deploy.cfg names the file: UPGRADE.SECRET_KEY_FILE=...\n";

int Run(const QStringList& args) {
    if (args.size() != 1 || args.first().startsWith(u'-')) {
        std::fputs(kHelp, stderr);
        return 2;
    }
    try {
        const TUpgradeSigner signer = TUpgradeSigner::Generate();
        signer.SaveNew(args.first());
        const QByteArray hex = signer.PublicKey().toHex();
        std::printf("%s\n", hex.constData());
        std::fprintf(stderr,
                     "secret key written to %s (mode 0600); name it in deploy.cfg as "
                     "UPGRADE.SECRET_KEY_FILE on the computer that uploads.\n"
                     "build the program with: cmake -DSHW_UPGRADE_PUBLIC_KEY=%s ...\n",
                     args.first().toLocal8Bit().constData(), hex.constData());
    } catch (const EUpgradeKey& e) {
        std::fprintf(stderr, "upgrade-keygen: %s\n", e.what());
        return 1;
    }
    return 0;
}

TToolCommand command("upgrade-keygen", "SECRET_KEY_FILE  key pair for signing uploaded executables",
                     Run, kHelp);

} // namespace
