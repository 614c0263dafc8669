// Every durable write of the program (whole-file replacements and synced appends) asks this
// seam before each of its steps, so that tests can make one step fail the way a full disk,
// a failing device or a withdrawn permission does, with the real code paths above it.
#pragma once

#include <QString>

#include <functional>

namespace platform {

enum class TWriteStep {
    Open,   // creating or opening the file (or the temporary file of a replacement)
    Write,  // writing the bytes
    Sync,   // making them durable
    Rename, // putting a replacement in place
};

// Returns the error code (errno) the step is to fail with, or 0 to let it run.
using TWriteFaultHook = std::function<int(const QString& path, TWriteStep step)>;

// Installs `hook` (empty: none) and returns the one it replaces. Tests only; the hook may be
// called from any thread.
TWriteFaultHook SetWriteFaultHook(TWriteFaultHook hook);

// What the installed hook says of this step of a write to `path`; 0 without a hook.
int InjectedWriteFault(const QString& path, TWriteStep step);

} // namespace platform
