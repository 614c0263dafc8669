#include "scale/comm_utils.h"

#include "config/app_cfg.h"
#include "scale/scale_auto.h"
#include "scale/scale_protocols.h"

namespace {

const QString kPortKey = QStringLiteral("comm.port");
// The numbers of the line, read and written alike.
const struct {
    QString Key;
    int32_t TCommParams::*Value;
} kLineNumbers[] = {
    {QStringLiteral("comm.bps"), &TCommParams::Bps},
    {QStringLiteral("comm.start"), &TCommParams::Start},
    {QStringLiteral("comm.data"), &TCommParams::Data},
    {QStringLiteral("comm.parity"), &TCommParams::Parity},
    {QStringLiteral("comm.stop"), &TCommParams::Stop},
};
const QString kProtocolKey = QStringLiteral("comm.protocol");
const QString kPollKey = QStringLiteral("comm.poll");
const QString kPollMsKey = QStringLiteral("comm.poll_ms");
const QString kFlowKey = QStringLiteral("comm.flow");
const QString kZeroReturnKey = QStringLiteral("comm.zero_return");
const QString kNoFlow = QStringLiteral("none");
const QString kRtsCtsFlow = QStringLiteral("rtscts");

int HexValue(char16_t c) {
    if (c >= u'0' && c <= u'9')
        return c - u'0';
    if (c >= u'a' && c <= u'f')
        return c - u'a' + 10;
    if (c >= u'A' && c <= u'F')
        return c - u'A' + 10;
    return -1;
}

} // namespace

bool ParseCommInteger(const QString& text, int32_t& value) {
    const int n = int(text.size());
    int i = 0;
    bool negative = false;
    if (i < n && (text[i] == QLatin1Char('+') || text[i] == QLatin1Char('-'))) {
        negative = text[i] == QLatin1Char('-');
        ++i;
    }
    if (i == n)
        return false;
    int64_t v = 0;
    for (; i < n; ++i) {
        const char16_t c = text[i].unicode();
        if (c < u'0' || c > u'9')
            return false;
        v = v * 10 + (c - u'0');
        if (v > int64_t(INT32_MAX) + 1)
            return false;
    }
    if (negative)
        v = -v;
    if (v > INT32_MAX || v < INT32_MIN)
        return false;
    value = int32_t(v);
    return true;
}

bool ParsePollCommand(const QString& text, QByteArray& bytes) {
    QByteArray out;
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n; ++i) {
        const char16_t c = text[i].unicode();
        if (c != u'\\') {
            if (c > 0xFF)
                return false;
            out += char(c);
            continue;
        }
        if (++i == n)
            return false;
        switch (text[i].unicode()) {
        case u'r':
            out += '\r';
            break;
        case u'n':
            out += '\n';
            break;
        case u't':
            out += '\t';
            break;
        case u'\\':
            out += '\\';
            break;
        case u'x': {
            const int high = i + 1 < n ? HexValue(text[i + 1].unicode()) : -1;
            const int low = i + 2 < n ? HexValue(text[i + 2].unicode()) : -1;
            if (high < 0 || low < 0)
                return false;
            out += char(high * 16 + low);
            i += 2;
            break;
        }
        default:
            return false;
        }
    }
    if (out.isEmpty())
        return false;
    bytes = out;
    return true;
}

bool TCommParams::Load() {
    TAppConfig& cfg = AppConfig();
    Port = cfg.ReadString(kPortKey);
    bool ok = true;
    for (const auto& n : kLineNumbers)
        ok = ParseCommInteger(cfg.ReadString(n.Key), this->*n.Value) && ok;
    // Independent of the line: a missing or unknown name is the factory's frames, and it
    // does not send the other settings back to their defaults.
    TScaleProtocol protocol;
    const QString protocolName = cfg.ReadString(kProtocolKey);
    Protocol = ParseScaleProtocol(protocolName, protocol) || IsAutoScaleProtocol(protocolName)
                   ? protocolName
                   : kDefaultScaleProtocol;
    // The same for how the scale is asked and the handshake: what does not read is the
    // default (never asked, no handshake).
    QByteArray command;
    Poll = cfg.ReadString(kPollKey);
    if (!ParsePollCommand(Poll, command))
        Poll.clear();
    int32_t pollMs = 0;
    PollMs = ParseCommInteger(cfg.ReadString(kPollMsKey), pollMs) && pollMs >= kMinPollMs &&
                     pollMs <= kMaxPollMs
                 ? pollMs
                 : TCommParams().PollMs;
    Flow = cfg.ReadString(kFlowKey) == kRtsCtsFlow ? kRtsCtsFlow : kNoFlow;
    const std::optional<Currency> zeroReturn = ParseCurrency(cfg.ReadString(kZeroReturnKey));
    ZeroReturn = zeroReturn && *zeroReturn > Currency() ? *zeroReturn : Currency();
    return ok;
}

void TCommParams::SetDefaults() {
    Port = FirstPort();
    Bps = 9600;
    Start = 1;
    Data = 8;
    Parity = 0;
    Stop = 1;
}

void TCommParams::LoadOrDefault() {
    if (!Load())
        SetDefaults();
}

void TCommParams::Save() const {
    TAppConfig& cfg = AppConfig();
    cfg.WriteString(kPortKey, Port);
    for (const auto& n : kLineNumbers)
        cfg.WriteString(n.Key, QString::number(this->*n.Value));
    cfg.WriteString(kProtocolKey, Protocol);
    cfg.WriteString(kPollKey, Poll);
    cfg.WriteString(kPollMsKey, QString::number(PollMs));
    cfg.WriteString(kFlowKey, Flow);
    cfg.WriteString(kZeroReturnKey,
                    ZeroReturn > Currency() ? FormatCurrency(ZeroReturn, 4) : QString());
}

QString TCommParams::Description() const {
    static const QString letters = QStringLiteral("NOE");
    // Other parity codes open the port without parity.
    const QChar letter = Parity >= 0 && Parity <= 2 ? letters[Parity] : QLatin1Char('N');
    return QStringLiteral("%1[%2%3%4@%5]").arg(Port).arg(Data).arg(letter).arg(Stop).arg(Bps);
}
