// The build's verification key, from the CMake option SHW_UPGRADE_PUBLIC_KEY (hex); only
// this file is rebuilt when the option changes.
#ifndef SHW_UPGRADE_PUBLIC_KEY
#define SHW_UPGRADE_PUBLIC_KEY ""
#endif
extern const char* const kBuiltInUpgradePublicKey;
const char* const kBuiltInUpgradePublicKey = SHW_UPGRADE_PUBLIC_KEY;
