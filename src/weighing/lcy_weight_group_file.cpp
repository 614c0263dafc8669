// The group file: a UTF-8 XML document with the group, its product and one element per
// record.
#include "weighing/lcy_weight_group.h"

#include "config/date_time.h"
#include "config/xml_attr.h"
#include "weighing/lcy_weight_groups.h"

#include <QDomDocument>
#include <QDomElement>
#include <QFile>

namespace {

const QString kRootElement = QStringLiteral("LCY_WEIGHT_GROUP");
const QString kDesc = QStringLiteral("【朔禾纤材公司】经纱称重记录");

Currency ReadWeight(const QDomElement& e, const QString& attr) {
    return ParseCurrency(e.attribute(attr).trimmed()).value_or(Currency());
}

QDomElement RequiredChild(const QDomElement& parent, const QString& name, const QString& path) {
    QDomElement e = parent.firstChildElement(name);
    if (e.isNull())
        throw EWeightGroup(QStringLiteral("文件中没有%1元素：%2").arg(name, path));
    return e;
}

QDateTime ReadDateTime(const QDomElement& e, const QString& attr) {
    const QString text = e.attribute(attr);
    if (auto dt = ParseDateTime(text))
        return *dt;
    throw EWeightGroup(QStringLiteral("“%1”不是有效的日期时间（%2）").arg(text, attr));
}

QDate ReadDate(const QDomElement& e, const QString& attr) {
    const QString text = e.attribute(attr);
    if (auto d = ParseDate(text))
        return *d;
    throw EWeightGroup(QStringLiteral("“%1”不是有效的日期（%2）").arg(text, attr));
}

QByteArray ItemXml(const TLCYWeightRec& r) {
    QByteArray xml;
    xml.reserve(200);
    xml += "        <ITEM";
    AppendXmlAttr(xml, "REC_TIME", FormatDateTime(r.RecTime));
    AppendXmlAttr(xml, "MACHINE_NUM", r.MachineNum);
    AppendXmlAttr(xml, "PRODUCT_DATE", FormatDate(r.ProductDate));
    AppendXmlAttr(xml, "GROSS_WEIGHT", FormatCurrency(r.GrossWeight, 2));
    AppendXmlAttr(xml, "TUBE_WEIGHT", FormatCurrency(r.TubeWeight, 2));
    AppendXmlAttr(xml, "WEIGHTER", r.Weighter);
    xml += "/>\n";
    return xml;
}

} // namespace

void TLCYWeightGroup::TrimItemXml() const {
    if (itemXml_.size() > weights_.size())
        itemXml_.resize(weights_.size());
}

void TLCYWeightGroup::SaveToFile() const {
    // Each record's element is formatted once and kept: a file of 10 000 records is
    // rewritten for every bobbin, and formatting them all again would dominate that.
    TrimItemXml();
    itemXml_.reserve(weights_.capacity());
    for (size_t i = itemXml_.size(); i < weights_.size(); ++i)
        itemXml_.push_back(ItemXml(weights_[i]));

    QByteArray data;
    qsizetype size = 1024;
    for (const QByteArray& item : itemXml_)
        size += item.size();
    data.reserve(size);
    data += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<LCY_WEIGHT_GROUP";
    AppendXmlAttr(data, "DESC", kDesc);
    data += ">\n    <GROUP";
    AppendXmlAttr(data, "GROUP_NAME", groupName_);
    AppendXmlAttr(data, "CREATE_TIME", FormatDateTime(createTime_));
    data += "/>\n    <PRODUCT";
    AppendXmlAttr(data, "CY_NO", cyNo_);
    AppendXmlAttr(data, "CY_DIR", cyDir_);
    AppendXmlAttr(data, "NET_WEIGHT_LOW_LIMIT", Weight1(netWeightLowLimit_));
    AppendXmlAttr(data, "FILTER_MIN_WEIGHT", Weight1(filterMinWeight_));
    AppendXmlAttr(data, "FILTER_MAX_WEIGHT", Weight1(filterMaxWeight_));
    AppendXmlAttr(data, "NB_OF_FILTERED", QString::number(nbOfFiltered_));
    data += "/>\n    <WEIGHTS>\n";
    for (const QByteArray& item : itemXml_)
        data += item;
    data += "    </WEIGHTS>\n</LCY_WEIGHT_GROUP>\n";
    WriteDataFile(WeightDataFolder() + FileName(), data);
}

bool TLCYWeightGroup::LoadFromFile(const QString& path, QString* error) {
    QString failure;
    try {
        QFile file(path);
        if (!file.exists())
            throw EWeightGroup(QStringLiteral("指定的称重记录文件不存在：%1").arg(path));
        if (!file.open(QIODevice::ReadOnly))
            throw EWeightGroup(QStringLiteral("%1：%2").arg(file.errorString(), path));
        QDomDocument doc;
        QString error;
        int line = 0, column = 0;
        if (!doc.setContent(file.readAll(), &error, &line, &column))
            throw EWeightGroup(QStringLiteral("%1（第%2行第%3列）：%4")
                                   .arg(error)
                                   .arg(line)
                                   .arg(column)
                                   .arg(path));
        const QDomElement root = doc.documentElement();
        if (root.tagName() != kRootElement)
            throw EWeightGroup(QStringLiteral("指定的称重记录文件不正确：%1").arg(path));

        // Read everything first, so that a failure leaves the group as it was.
        const QDomElement group = RequiredChild(root, QStringLiteral("GROUP"), path);
        const QDomElement product = RequiredChild(root, QStringLiteral("PRODUCT"), path);
        const QDomElement weights = RequiredChild(root, QStringLiteral("WEIGHTS"), path);
        const QString groupName = group.attribute(QStringLiteral("GROUP_NAME"));
        const QDateTime createTime = ReadDateTime(group, QStringLiteral("CREATE_TIME"));
        std::vector<TLCYWeightRec> records;
        for (QDomElement item = weights.firstChildElement(); !item.isNull();
             item = item.nextSiblingElement()) {
            TLCYWeightRec r;
            r.Group = this;
            r.RecTime = ReadDateTime(item, QStringLiteral("REC_TIME"));
            r.MachineNum = item.attribute(QStringLiteral("MACHINE_NUM"));
            r.ProductDate = ReadDate(item, QStringLiteral("PRODUCT_DATE"));
            r.GrossWeight = ReadWeight(item, QStringLiteral("GROSS_WEIGHT"));
            r.TubeWeight = ReadWeight(item, QStringLiteral("TUBE_WEIGHT"));
            r.Weighter = item.attribute(QStringLiteral("WEIGHTER"));
            records.push_back(std::move(r));
        }

        groupName_ = groupName;
        createTime_ = createTime;
        cyNo_ = product.attribute(QStringLiteral("CY_NO"));
        cyDir_ = product.attribute(QStringLiteral("CY_DIR"));
        netWeightLowLimit_ = ReadWeight(product, QStringLiteral("NET_WEIGHT_LOW_LIMIT"));
        filterMinWeight_ = ReadWeight(product, QStringLiteral("FILTER_MIN_WEIGHT"));
        filterMaxWeight_ = ReadWeight(product, QStringLiteral("FILTER_MAX_WEIGHT"));
        bool ok = false;
        const int n = product.attribute(QStringLiteral("NB_OF_FILTERED")).trimmed().toInt(&ok);
        nbOfFiltered_ = ok ? n : 0;
        weights_ = std::move(records);
        itemXml_.clear();
        return true;
    } catch (const EAppError& e) {
        failure = e.Message();
    }
    if (error)
        *error = QStringLiteral("读入称重记录失败：%1").arg(failure);
    return false;
}
