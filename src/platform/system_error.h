// The system's words for an error code.
#pragma once

#include <QString>

namespace platform {

// The system's message for an error code (errno), safe from any thread.
QString SystemErrorText(int code);

} // namespace platform
