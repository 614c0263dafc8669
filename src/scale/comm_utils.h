// The scale's serial port settings (the comm.* keys of the program's configuration) and the
// probing of which ports exist and which are in use. The port itself is comm_port.
#pragma once

#include "config/currency.h"
#include "platform/app_error.h"

#include <QList>
#include <QString>

#include <cstdint>

struct TCommParams {
    QString Port;
    int32_t Bps = 9600;
    int32_t Start = 1; // stored and shown only
    int32_t Data = 8;
    int32_t Parity = 0; // 0 none, 1 odd, 2 even
    int32_t Stop = 1;
    // How the scale talks (comm.protocol): one of ScaleProtocolNames(), or "auto" (see
    // scale_auto); see scale_protocols.
    // Not one of the line settings: their defaults leave it alone.
    QString Protocol = QStringLiteral("frame");
    // A scale that answers only when asked: the command (comm.poll, as typed, with the
    // escapes of ParsePollCommand; empty: never asked) sent every PollMs (comm.poll_ms).
    QString Poll;
    int32_t PollMs = 500;
    // Hardware handshake (comm.flow): "none" or "rtscts".
    QString Flow = QStringLiteral("none");
    // Zero return in grams (comm.zero_return; zero or missing: off), for the program's
    // tracking: see TScaleTracking::ZeroReturn.
    Currency ZeroReturn;

    // The comm.* keys of AppConfig(); false when any of the five numbers is missing or not
    // an integer.
    bool Load();
    void SetDefaults();
    void LoadOrDefault();
    void Save() const;
    QString Description() const; // e.g. "ttyUSB0[8N1@9600]"

    bool operator==(const TCommParams&) const = default;
};

// Unexpected failures of the port probe.
class ECommError : public EAppError {
public:
    using EAppError::EAppError;
};

// Probe result: 0 the port does not exist, 1 free, 2 in use. Throws ECommError
// ("测试串口遇到意外错误：%s") for any other failure.
int TestPort(const QString& portName);

struct TPortEntry {
    QString Name;
    int Probe = 0; // 1 free, 2 in use
};
// The serial devices the system enumerates, plus `configuredPort` when it exists and is
// not among them; each with its probe result. Ports that do not exist are left out.
void ListPorts(QList<TPortEntry>& list, const QString& configuredPort = {});
// The first existing port (free or in use) the system enumerates, or "".
QString FirstPort();

// The poll interval's bounds in milliseconds: faster floods a slow scale, slower is no
// longer a live weight.
constexpr int32_t kMinPollMs = 20, kMaxPollMs = 10000;

// The bytes of a poll command as typed: \r, \n, \t, \\ and \xHH (two hexadecimal digits)
// stand for their bytes, every other character for its Latin-1 byte. False for any other
// escape, a character beyond Latin-1, or a command that comes to no bytes at all.
bool ParsePollCommand(const QString& text, QByteArray& bytes);

// An integer setting as typed: digits with an optional sign, nothing else (no blanks),
// within 32 bits.
bool ParseCommInteger(const QString& text, int32_t& value);

// What went wrong in the program's words, then "（system message，错误代码：code）".
QString FormatSystemError(int code);
