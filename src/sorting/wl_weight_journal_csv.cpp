#include "sorting/wl_weight_journal_csv.h"

#include "config/date_time.h"
#include "platform/codepage.h"
#include "sorting/wl_partition_rules.h"
#include "sorting/wl_partition_rules_file.h"
#include "weighing/lcy_weight_csv.h"
#include "weighing/lcy_weight_group_model.h"

void ExportCsv(const std::vector<TWeightRec>& records, const QString& path) {
    const QString crlf = QStringLiteral("\r\n");
    QString text;
    text += QStringLiteral("#朔禾纤材公司") + crlf;
    text += QStringLiteral("#维络产品称重记录") + crlf;
    text += QStringLiteral("#记录数=%1").arg(records.size()) + crlf;
    text += QStringLiteral("#规则名称,类别,机台号,生产日期,净重,管重,称重时间") + crlf;
    for (const TWeightRec& r : records) {
        text += QStringLiteral("\"%1\",\"%2\",\"%3\",\"%4\",%5,%6,\"%7\"")
                    .arg(r.RuleName, r.CyClass, r.ProductMachine, ProductDateText(r),
                         Weight1(r.GrossW), Weight1(r.TareW), WeighingTimeText(r)) +
                crlf;
    }
    const QString encoding = CsvEncoding();
    QByteArray data;
    try {
        data = platform::EncodeText(text, encoding);
    } catch (const platform::EUnknownEncoding&) {
        throw EWeightPartition(
            QStringLiteral("不支持的CSV编码“%1”（配置项%2）").arg(encoding, kCsvEncodingKey));
    }
    WritePartitionFile(path, data);
}
