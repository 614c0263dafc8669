#include "frames/tube_fetch.h"

#include "config/msg_dlg.h"
#include "data/dm.h"

std::optional<TTubeInfo> FetchTubeInfoTold(const TTubeRequest& request) {
    TTubeFetch fetched = CheckTubeRequest(request);
    if (fetched.Message.isEmpty()) {
        if (!fmDM().ConnectDatabasesOnNeed(true, false))
            return std::nullopt;
        fetched = FetchTubeInfo(request);
    }
    if (fetched.Found)
        return fetched.Info;
    if (fetched.IsError)
        MsgError(fetched.Message, fetched.Caption);
    else
        MsgInfo(fetched.Message);
    return std::nullopt;
}
