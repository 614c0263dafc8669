// The build identity the program gets from its build step.
#include "shell/self_upgrade.h"

const char* const TARGET_OS = "LINUX64";
const char* const BUILD_VERSION = "2024-05-01 08:30:00";
