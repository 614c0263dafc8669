// The paper tube fetch of every scale screen: the databases connected, the register asked,
// and what went wrong told to the operator (an unreachable database was told already).
#pragma once

#include "tube_register/tube_info.h"

#include <optional>

std::optional<TTubeInfo> FetchTubeInfoTold(const TTubeRequest& request);
