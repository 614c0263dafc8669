// The guarded functions' questions answered by the user session.
#pragma once

#include "weighing/fra_function_base.h"

class TSessionEntryAuthority : public TEntryAuthority {
public:
    bool EnsureUser() override;
    bool UserHasPrivilege(int privilegeId) override;
};
