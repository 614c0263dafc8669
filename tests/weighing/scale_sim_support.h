// The scale simulator of shahengtong-tool as the scale of a weighing screen under test.
#pragma once

#include "db_test_support.h"

#include "scale/comm_utils.h"

#include <QFileInfo>
#include <QProcess>
#include <QString>

// Starts the simulator (`tool`) playing `script` (scale-sim's --script) at `rate` frames per
// second on a pseudo-terminal linked at `link`, and points the program's port settings there.
// Returns what went wrong, empty once the link is there.
// `more` goes on the simulator's command line as well.
inline QString StartScaleSim(QProcess& sim, const QString& tool, const QString& link,
                             const QString& script, int rate, const QStringList& more = {}) {
    sim.start(tool, QStringList{QStringLiteral("scale-sim"), QStringLiteral("--link"), link,
                                QStringLiteral("--rate"), QString::number(rate),
                                QStringLiteral("--script"), script} +
                        more);
    if (!sim.waitForStarted())
        return QStringLiteral("scale-sim did not start: ") + sim.errorString();
    if (!WaitFor([&] { return QFileInfo::exists(link); }, 5000))
        return QStringLiteral("scale-sim made no link: ") +
               QString::fromUtf8(sim.readAllStandardError());
    TCommParams params;
    params.SetDefaults();
    params.Port = link;
    params.Save();
    return {};
}
