#include "data/sql_batch.h"

namespace {

bool IsBlank(QChar c) {
    return c.unicode() <= u' ' && c.unicode() != 0;
}

bool IsWordChar(QChar c) {
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') ||
           c == u'_' || c == u'$';
}

// The end of the quoted part starting at `i` (just after its closing quote), or -1 when it is
// not closed. In strings a backslash takes the next character; in all three a doubled quote
// stands for one.
qsizetype QuotedEnd(QStringView s, qsizetype i) {
    const QChar q = s[i];
    const qsizetype n = s.size();
    for (qsizetype j = i + 1; j < n; ++j) {
        if (s[j] == u'\\' && q != u'`') {
            ++j;
        } else if (s[j] == q) {
            if (j + 1 < n && s[j + 1] == q)
                ++j;
            else
                return j + 1;
        }
    }
    return -1;
}

// A line comment runs to the next LF, as the server reads it (a CR alone does not end it).
qsizetype LineEnd(QStringView s, qsizetype i) {
    while (i < s.size() && s[i] != u'\n')
        ++i;
    return i;
}

// "--" starts a comment when a blank or a control character (or the end) follows it.
bool DashComment(QStringView s, qsizetype i) {
    if (s.mid(i, 2) != u"--")
        return false;
    return i + 2 == s.size() || s[i + 2].unicode() <= u' ' || s[i + 2].unicode() == 0x7F;
}

// A row insert: "insert into name[(names)] values(literals)" with single blanks or none
// between the words, the row running to `end`. Returns where the row starts, or -1.
class TRowInsertReader {
public:
    TRowInsertReader(QStringView s, qsizetype start, qsizetype end) : s_(s), i_(start), end_(end) {}

    qsizetype Row() {
        if (!Word(u"insert") || !Blanks(true) || !Word(u"into") || !Blanks(true) || !Name())
            return -1;
        if (Take(u'.') && !Name())
            return -1;
        Blanks(false);
        if (Peek(u'(')) {
            ++i_;
            do {
                Blanks(false);
                if (!Name())
                    return -1;
                Blanks(false);
            } while (Take(u','));
            if (!Take(u')'))
                return -1;
            Blanks(false);
        }
        if (!Word(u"values") && !Word(u"value"))
            return -1;
        Blanks(false);
        const qsizetype row = i_;
        if (!Take(u'('))
            return -1;
        do {
            Blanks(false);
            if (!Literal())
                return -1;
            Blanks(false);
        } while (Take(u','));
        return Take(u')') && i_ == end_ ? row : -1;
    }

private:
    bool Peek(QChar c) const { return i_ < end_ && s_[i_] == c; }
    bool Take(QChar c) {
        if (!Peek(c))
            return false;
        ++i_;
        return true;
    }
    bool Blanks(bool needed) {
        const qsizetype from = i_;
        while (i_ < end_ && (s_[i_] == u' ' || s_[i_] == u'\t'))
            ++i_;
        return !needed || i_ > from;
    }
    bool Word(QStringView w) {
        const qsizetype e = i_ + w.size();
        if (e > end_ || s_.mid(i_, w.size()).compare(w, Qt::CaseInsensitive) != 0 ||
            (e < end_ && IsWordChar(s_[e])))
            return false;
        i_ = e;
        return true;
    }
    bool Name() {
        if (Peek(u'`')) {
            const qsizetype e = QuotedEnd(s_.first(end_), i_);
            if (e < 0)
                return false;
            i_ = e;
            return true;
        }
        const qsizetype from = i_;
        while (i_ < end_ && IsWordChar(s_[i_]))
            ++i_;
        return i_ > from;
    }
    // A string, a number or null: a value that means the same in any row of any insert.
    bool Literal() {
        if (Peek(u'\'') || Peek(u'"')) {
            const qsizetype e = QuotedEnd(s_.first(end_), i_);
            if (e < 0)
                return false;
            i_ = e;
            return true;
        }
        if (Word(u"null"))
            return true;
        Take(u'-');
        qsizetype digits = 0;
        while (i_ < end_ && s_[i_] >= u'0' && s_[i_] <= u'9')
            ++i_, ++digits;
        if (Take(u'.'))
            while (i_ < end_ && s_[i_] >= u'0' && s_[i_] <= u'9')
                ++i_, ++digits;
        return digits > 0 && !(i_ < end_ && IsWordChar(s_[i_]));
    }

    QStringView s_;
    qsizetype i_;
    const qsizetype end_;
};

} // namespace

TStatementShape ShapeOf(QStringView s) {
    TStatementShape shape;
    const qsizetype n = s.size();
    qsizetype first = -1, last = 0;
    bool ended = false; // a ";" was read
    for (qsizetype i = 0; i < n;) {
        const QChar c = s[i];
        if (IsBlank(c)) {
            ++i;
            continue;
        }
        if (c == u'/' && i + 1 < n && s[i + 1] == u'*') {
            // "/*!…*/" and "/*M!…*/" hold code the server may or may not run: not read here.
            const QStringView rest = s.mid(i + 2);
            if (rest.startsWith(u'!') || rest.startsWith(u"M!"))
                return shape;
            const qsizetype e = s.indexOf(u"*/", i + 2);
            if (e < 0)
                return shape;
            i = e + 2;
            continue;
        }
        if (c == u'#' || (c == u'-' && DashComment(s, i))) {
            i = LineEnd(s, i);
            continue;
        }
        if (ended || c.unicode() == 0)
            return shape; // a second statement, or a character the server may end the text at
        if (c == u';') {
            ended = true;
            ++i;
            continue;
        }
        if (first < 0)
            first = i;
        if (c == u'\'' || c == u'"' || c == u'`') {
            const qsizetype e = QuotedEnd(s, i);
            if (e < 0)
                return shape;
            i = e;
        } else {
            ++i;
        }
        last = i;
    }
    shape.Single = true;
    shape.Start = first < 0 ? 0 : first;
    shape.End = last;
    if (first >= 0)
        shape.Row = TRowInsertReader(s, shape.Start, shape.End).Row();
    return shape;
}

void TBatchText::AddOwn(const QString& sql) {
    pieces_ << sql;
    first_.push_back(-1);
    count_.push_back(0);
    head_.clear();
}

void TBatchText::Add(const QString& sql, const TStatementShape& shape, int index) {
    Q_ASSERT(shape.Single);
    if (mergeRows_ && shape.Row >= 0) {
        const QStringView head = QStringView(sql).mid(shape.Start, shape.Row - shape.Start);
        const QStringView row = QStringView(sql).mid(shape.Row, shape.End - shape.Row);
        if (!head_.isEmpty() && head == head_) {
            pieces_.last().append(u',').append(row);
            ++count_.back();
            return;
        }
        head_ = head.toString();
        QString piece = head_;
        piece.append(row);
        pieces_ << std::move(piece);
    } else {
        head_.clear();
        const QString piece = sql.left(shape.End);
        pieces_ << piece;
    }
    first_.push_back(index);
    count_.push_back(1);
}
