/*
 * Answers both questions from the current user session; a privilege check without a session or
 * employee yields false, never a login.
 */
#include "shell/session_authority.h"

#include "users/user_session.h"

bool TSessionEntryAuthority::EnsureUser() {
    return CurrentSession() || EnsureLogin(false);
}

bool TSessionEntryAuthority::UserHasPrivilege(int privilegeId) {
    TUserSession* session = CurrentSession();
    return session && session->Employee && session->Employee->HasPrivilege(privilegeId);
}
