#include "platform/codepage.h"

#include <algorithm>
#include <cerrno>
#include <iconv.h>

namespace platform {

namespace {

class TIconv {
public:
    explicit TIconv(const QString& encoding)
        : cd_(iconv_open(encoding.toLatin1().constData(), "UTF-8")) {}
    ~TIconv() {
        if (Valid())
            iconv_close(cd_);
    }
    TIconv(const TIconv&) = delete;
    TIconv& operator=(const TIconv&) = delete;
    bool Valid() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
    iconv_t Handle() const { return cd_; }

private:
    iconv_t cd_;
};

// Length of the UTF-8 sequence that starts with `lead` (1 for a stray byte).
int Utf8Length(unsigned char lead) {
    if (lead >= 0xF0)
        return 4;
    if (lead >= 0xE0)
        return 3;
    if (lead >= 0xC0)
        return 2;
    return 1;
}

} // namespace

bool IsKnownEncoding(const QString& encoding) {
    return !encoding.trimmed().isEmpty() && TIconv(encoding.trimmed()).Valid();
}

QByteArray EncodeText(const QString& text, const QString& encoding) {
    const QString name = encoding.trimmed();
    if (name.isEmpty())
        throw EUnknownEncoding(encoding);
    TIconv cv(name);
    if (!cv.Valid())
        throw EUnknownEncoding(encoding);

    QByteArray in = text.toUtf8();
    QByteArray out;
    // Room for the widest targets (UTF-32); grown on demand anyway.
    out.resize(in.size() * 4 + 16);
    char* src = in.data();
    size_t srcLeft = size_t(in.size());
    char* dst = out.data();
    size_t dstLeft = size_t(out.size());
    while (srcLeft > 0) {
        if (iconv(cv.Handle(), &src, &srcLeft, &dst, &dstLeft) != size_t(-1))
            break;
        if (errno == E2BIG) {
            const qsizetype used = dst - out.data();
            out.resize(out.size() * 2);
            dst = out.data() + used;
            dstLeft = size_t(out.size() - used);
            continue;
        }
        // EILSEQ: a character the target cannot hold (EINVAL, a cut sequence, is treated
        // alike); "?" stands for it. The "?" is ASCII: meant for ASCII-based code pages.
        const size_t skip = std::min<size_t>(size_t(Utf8Length(uchar(*src))), srcLeft);
        src += skip;
        srcLeft -= skip;
        if (dstLeft < 1) {
            const qsizetype used = dst - out.data();
            out.resize(out.size() * 2);
            dst = out.data() + used;
            dstLeft = size_t(out.size() - used);
        }
        *dst++ = '?';
        --dstLeft;
    }
    // Flush any shift state of stateful encodings.
    for (;;) {
        if (iconv(cv.Handle(), nullptr, nullptr, &dst, &dstLeft) != size_t(-1) || errno != E2BIG)
            break;
        const qsizetype used = dst - out.data();
        out.resize(out.size() * 2);
        dst = out.data() + used;
        dstLeft = size_t(out.size() - used);
    }
    out.resize(dst - out.data());
    return out;
}

} // namespace platform
