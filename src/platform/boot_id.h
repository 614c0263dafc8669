// Which run of the operating system this is. Bytes written without a sync survive a killed
// process but not a power cut; a power cut always means a new boot, so what was written
// unsynced in this same boot is still there to be read.
#pragma once

#include <QByteArray>

namespace platform {

// An identifier that differs between two boots of the machine and stays the same within one;
// empty when the system cannot say (nothing written unsynced is trusted then).
QByteArray BootId();

} // namespace platform
