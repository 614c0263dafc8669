// Shared pieces of the weighing tests: a scratch home with the program's folders, a fixed
// clock, and quick ways to build records and group files.
#pragma once

#include "config/currency.h"
#include "config/date_time.h"
#include "config/msg_dlg.h"
#include "data/dm.h"
#include "scale/scale_frame.h"
#include "weighing/lcy_weight_groups.h"

#include "test_support.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <gtest/gtest.h>

#include <initializer_list>
#include <ostream>

// Grams from text, so that test tables read like the operator's numbers.
Currency G(const char* grams);

// A record of the given net weight on a 20 g tube, weighed by 张三 on BF3.
TLCYWeightRec NetRec(Currency net, const QString& weighter = QStringLiteral("张三"));

// A group file holding the given nets, written without going through the group.
QString WriteGroupFile(const QString& path, std::initializer_list<const char*> nets);
QString WriteGroupFile(const QString& path, const std::vector<Currency>& nets);

// One scale frame of `tenths` of a gram (or of a pound) through the real decoder and the
// program-wide stability tracking, as a weighing frame's port handler gets it.
inline TScaleReading DecodedReading(int64_t tenths, bool scaleStable, bool pounds = false) {
    auto bcd = [](int64_t v) {
        return uint8_t(((v / 10) << 4) | (v % 10));
    };
    uint8_t buffer[SCALE_BUFFER_SIZE] = {SCALE_SYNC,
                                         uint8_t(0x02 | (scaleStable ? 0x40 : 0)),
                                         bcd(tenths % 100),
                                         bcd(tenths / 100 % 100),
                                         bcd(tenths / 10000 % 100),
                                         uint8_t(pounds ? 1 : 0)};
    int32_t n = SCALE_FRAME_SIZE;
    TScaleReading r;
    EXPECT_TRUE(ParseScaleBuffer(buffer, n, r));
    return r;
}

QByteArray ReadBytes(const QString& path);

// A warp-yarn group of the lot `cyNo` and twist `dir` (created 2019-05-31 07:00), saved and
// registered in WeightGroups().
TLCYWeightGroup* AddWeighingGroup(const char* cyNo, const char* dir, const char* minimum);

// One run of shahengtong-tool (`program`) with HOME and XDG_DATA_HOME in `home`.
struct TToolRun {
    int Exit = -1; // -1: it did not end within a minute
    QString Out, Err;
    QByteArray RawOut; // standard output as written
};
TToolRun RunTool(const QString& program, const QString& home, const QStringList& args);
void WriteBytes(const QString& path, const QByteArray& data);

// The database module's failures shown as the program's splash (splash_connecting) shows
// them, in an "错误" box, without the splash window.
class TConnectFailureBox : public TConnectingIndicator {
public:
    TConnectFailureBox() : previous_(SetConnectingIndicator(this)) {}
    ~TConnectFailureBox() override { SetConnectingIndicator(previous_); }
    void Begin(bool) override {}
    void End() override {}
    void Failed(const QString& text) override { MsgError(text, kErrorCaption); }

private:
    TConnectingIndicator* previous_;
};

// A scratch home whose global.cfg points at `host`:`port` (by default a port nobody
// listens on, so queued statements stay queued), a fixed clock at 2019-06-01 08:15:00, the
// log in the scratch folder, a recording message responder and the database module's
// failures in boxes. Releases the program-wide weight groups, writer, database module and
// configuration at the end.
class TWeighingEnv {
public:
    TWeighingEnv();
    ~TWeighingEnv();
    void PointGlobalCfgAt(const QString& host, int port, const QString& database = {},
                          const QString& user = {}, const QString& password = {});

    TScratchHome Home;
    TRecordingResponder Responder;
    TConnectFailureBox ConnectFailures;
    TManualClock Clock{QDateTime(QDate(2019, 6, 1), QTime(8, 15))};

private:
    TClock* previousClock_;
};
