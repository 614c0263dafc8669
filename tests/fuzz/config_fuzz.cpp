// The configuration store on any file, and the scrambled password form on any text.
#include "config/app_cfg.h"

#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QString dir = FuzzFolder();
    QByteArray file, extra;
    FuzzSplit(data, size, file, extra);
    const QString path = dir + QStringLiteral("in.cfg");
    if (!FuzzWriteFile(path, file))
        return 0;
    const QString text = QString::fromUtf8(extra);

    // Any stored form reads as some password or as "", and every password comes back.
    // (The form holds up to 255 bytes; a longer password is refused by ScrambleText.)
    const QString plain = UnscrambleText(text);
    FUZZ_CHECK(UnscrambleText(ScrambleText(plain)) == plain, plain);
    if (text.toUtf8().size() <= 255)
        FUZZ_CHECK(UnscrambleText(ScrambleText(text)) == text, text);

    QStringList lines;
    {
        TAppConfig cfg(path, false);
        lines = cfg.Lines();
        // Every key the file holds reads, and its scrambled reading does not fail.
        for (const QString& line : lines) {
            const QString key = line.section(u'=', 0, 0);
            cfg.ReadString(key);
            cfg.ReadScrambled(key);
        }
        // A key taken from the input, written with a value of the input: read back as written
        // (a key holds no "=" or line break, values are kept on one line).
        QString key = text.section(u'=', 0, 0).trimmed();
        key.remove(u'\r');
        key.remove(u'\n');
        QString value = text.section(u'=', 1);
        value.remove(u'\r');
        value.remove(u'\n');
        if (key.isEmpty())
            return 0;
        cfg.WriteString(key, value);
        cfg.Save();
        FUZZ_CHECK(!cfg.Modified(), path);
        TAppConfig again(path, false);
        FUZZ_CHECK(again.ReadString(key) == cfg.ReadString(key),
                   key + u'\n' + again.ReadString(key) + u'\n' + cfg.ReadString(key));
    }
    return 0;
}
