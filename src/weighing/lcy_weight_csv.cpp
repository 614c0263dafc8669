/*
 * Turns weighing records into comma-separated text and back. An export is built whole in memory, #
 * lines with the group's figures first and then a line per record, and is encoded in one go before
 * the bytes are written. Reading takes two steps: SplitRecordLines cuts a text into pieces with
 * their quotes kept, then CsvLineToRecord has SplitCsvFields take a piece apart and converts the
 * fields.
 */
#include "weighing/lcy_weight_csv.h"

#include "config/app_cfg.h"
#include "config/date_time.h"
#include "platform/codepage.h"
#include "weighing/lcy_weight_group_file.h"

#include <optional>

QString CsvEncoding() {
    const QString configured = AppConfig().ReadString(kCsvEncodingKey).trimmed();
    // A value of blanks alone counts as not configured.
    return configured.isEmpty() ? kDefaultCsvEncoding : configured;
}

namespace {

// The fields of a record line: separated by commas; a field that starts with a double
// quote runs to the next double quote, which must end the field. nullopt when malformed.
std::optional<QStringList> SplitCsvFields(const QString& line) {
    QStringList fields;
    qsizetype i = 0;
    const qsizetype n = line.size();
    for (;;) {
        QString field;
        if (i < n && line[i] == u'"') {
            const qsizetype close = line.indexOf(u'"', i + 1);
            if (close < 0)
                return std::nullopt;
            // For "A,1",5 the closing quote is at 4, so the field is A,1 and i moves to the comma
            // at 5.
            field = line.mid(i + 1, close - i - 1);
            i = close + 1;
            if (i < n && line[i] != u',')
                return std::nullopt;
        } else {
            qsizetype comma = line.indexOf(u',', i);
            if (comma < 0)
                comma = n;
            field = line.mid(i, comma - i);
            if (field.contains(u'"'))
                return std::nullopt;
            i = comma;
        }
        fields.append(field);
        // Tested before the comma is stepped over, so a trailing comma still yields a last empty
        // field: a, gives two fields.
        if (i >= n)
            break;
        ++i; // the comma
    }
    return fields;
}

} // namespace

QString RecordToCsvLine(const TLCYWeightRec& rec) {
    // One arg call with all seven values fills the places in a single pass, so a %1 inside a
    // machine number or weigher's name stays as it is.
    return QStringLiteral("\"%1\",\"%2\",\"%3\",%4,%5,%6,\"%7\"")
        .arg(FormatDateTime(rec.RecTime), rec.MachineNum, FormatDate(rec.ProductDate),
             Weight1(rec.GrossWeight), Weight1(rec.TubeWeight), Weight1(rec.NetWeight()),
             rec.Weighter);
}

void ExportCsv(const TLCYWeightGroupModel& group, const QString& path) {
    // The bytes are complete before the write starts, so an unknown code page throws with the
    // target not yet touched.
    WriteDataFile(path, CsvData(group));
}

QByteArray CsvData(const TLCYWeightGroupModel& group) {
    TWeightStatistics stats;
    group.Statistics(stats);
    const QString crlf = QStringLiteral("\r\n");
    QString text;
    text += QStringLiteral("#朔禾纤材公司") + crlf;
    text += QStringLiteral("#经纱称重记录") + crlf;
    text += QStringLiteral("#包纱批号=%1").arg(group.CyNo()) + crlf;
    text += QStringLiteral("#包纱捻向=%1").arg(group.CyDir()) + crlf;
    text += QStringLiteral("#筒数=%1").arg(group.Count()) + crlf;
    text += QStringLiteral("#最小净重=%1克").arg(Weight1(stats.MinNet)) + crlf;
    text += QStringLiteral("#最大净重=%1克").arg(Weight1(stats.MaxNet)) + crlf;
    text += QStringLiteral("#平均净重=%1克").arg(Weight1(stats.AvgNet)) + crlf;
    text += QStringLiteral("#净重标准差=%1克").arg(FormatCurrency(stats.StdDevNet, 2)) + crlf;
    // This line has seven fields as well, so CsvLineToRecord rejects it by its unreadable time,
    // not by the count.
    text += QStringLiteral("#称重时间,机台号,生产日期,毛重,管重,净重,称重人") + crlf;
    for (const TLCYWeightRec& r : group.Records())
        text += RecordToCsvLine(r) + crlf;

    const QString encoding = CsvEncoding();
    try {
        return platform::EncodeText(text, encoding);
    } catch (const platform::EUnknownEncoding&) {
        throw EWeightGroup(
            QStringLiteral("不支持的CSV编码“%1”（配置项%2）").arg(encoding, kCsvEncodingKey));
    }
}

QStringList SplitRecordLines(const QString& text) {
    // A double quote opens a quoted part only at the start of a field and closes it only
    // before a separator, so a stray quote inside a value spoils its own line alone.
    QStringList lines;
    QString piece;
    bool quoted = false;
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n; ++i) {
        const QChar c = text[i];
        if (quoted) {
            if (c == u'"') {
                // The end of the text counts as a separator, so a quote in last place closes its
                // field.
                const QChar next = i + 1 < n ? text[i + 1] : QChar(u';');
                if (next == u',' || next == u';' || next == u'\r' || next == u'\n')
                    quoted = false;
            }
            piece += c;
            continue;
        }
        if (c == u';' || c == u'\r' || c == u'\n') {
            // The line feed of a CR LF pair finds the piece already empty, so the pair cuts only
            // once.
            if (!piece.isEmpty())
                lines.append(piece);
            piece.clear();
            continue;
        }
        // In BF"9 the quote follows a letter and opens nothing, so the next separator still cuts.
        if (c == u'"' && (piece.isEmpty() || piece.back() == u','))
            quoted = true;
        piece += c;
    }
    if (!piece.isEmpty())
        lines.append(piece);
    return lines;
}

bool CsvLineToRecord(const QString& line, TLCYWeightRec& rec) {
    const std::optional<QStringList> fields = SplitCsvFields(line);
    if (!fields || fields->size() != 7)
        return false;
    const QStringList& f = *fields;
    const auto recTime = ParseDateTime(f[0].trimmed());
    const auto productDate = ParseDate(f[2].trimmed());
    const auto gross = ParseCurrency(f[3].trimmed());
    const auto tube = ParseCurrency(f[4].trimmed());
    // All four values are converted before the first assignment, which is what leaves rec whole on
    // failure.
    if (!recTime || !productDate || !gross || !tube)
        return false;
    rec.RecTime = *recTime;
    rec.MachineNum = f[1];
    rec.ProductDate = *productDate;
    rec.GrossWeight = *gross;
    rec.TubeWeight = *tube;
    rec.Weighter = f[6];
    return true;
}
