#include "wl_weighting_test_support.h"

#include "config/app_cfg.h"
#include "config/currency.h"
#include "data/record_storage.h"
#include "scale/comm_utils.h"
#include "scale/scale_frame.h"

#include <QDir>
#include <QLabel>

QByteArray ScaleFrames(double grams, int repeat) {
    const int count = int(grams * 10 + 0.5);
    auto bcd = [](int v) {
        return char(((v / 10) << 4) | (v % 10));
    };
    QByteArray one;
    one.append(char(SCALE_SYNC)).append(char(0x02));
    one.append(bcd(count % 100)).append(bcd(count / 100 % 100)).append(bcd(count / 10000));
    one.append(char(0));
    return one.repeated(repeat);
}

bool SettleScale(TPty& pty, QLabel* title, double grams) {
    const QString text =
        FormatCurrencyThousands(*Currency::FromDouble(grams, TRounding::HalfAwayFromZero), 1);
    // The title turns green for a settled reading.
    auto settled = [&] {
        return title->text() == text && title->styleSheet().contains(QStringLiteral("#008000"));
    };
    for (int i = 0; i < 20 && !settled(); ++i) {
        pty.Write(ScaleFrames(grams));
        WaitUntil(settled, 200);
    }
    // A bobbin it brought is stored, counted and shown.
    return settled() && WaitUntil([] { return RecordStorage().Settled(); });
}

void UseScaleOn(const TPty& pty) {
    QDir().mkpath(TAppConfig::ProgramConfigDir());
    TCommParams params;
    params.SetDefaults();
    params.Port = pty.SlavePath();
    params.Save();
    ResetScaleTracking();
}
