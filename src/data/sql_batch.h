// How the background writer puts queued statements together so that a batch reaches the
// server in one round trip: the statements of one transaction in one text (the connection
// takes several statements at once), and consecutive row inserts into the same columns as
// one insert of all their rows.
#pragma once

#include <QString>
#include <QStringList>
#include <QStringView>

#include <vector>

// What the writer needs to know of a queued statement's text, read as the server reads it
// (backslashes escape in strings, double quotes delimit strings: the writer's session).
struct TStatementShape {
    // Exactly one statement: every quote and comment closed, no executable comment, and
    // after a ";" only blanks and comments. Only such a statement may share a text with
    // others; any other goes alone, on a connection that takes one statement at a time, so
    // that the server reads it as it always has (a second statement in it is refused).
    bool Single = false;
    qsizetype Start = 0; // its first word (after leading blanks and comments)
    qsizetype End = 0;   // just after its last word, without a final ";"
    // A row insert of literals alone ("insert into t(a, b) values('x', 1.5)"): where its row
    // "(...)" starts; -1 when it is not one.
    qsizetype Row = -1;
};
TStatementShape ShapeOf(QStringView sql);

// The text of one round trip: statements joined by ";", and the rows of consecutive row
// inserts with the same text before their row merged into one insert. Each piece of the text
// answers on its own; PieceOf tells which statements an answer belongs to.
class TBatchText {
public:
    // `mergeRows` false: every statement stays a statement of its own.
    explicit TBatchText(bool mergeRows) : mergeRows_(mergeRows) {}

    // One of the writer's own statements (already a single one).
    void AddOwn(const QString& sql);
    // Queued statement number `index`, whose shape is `shape` (Single).
    void Add(const QString& sql, const TStatementShape& shape, int index);

    QString Text() const { return pieces_.join(QStringLiteral(";\n")); }
    int Pieces() const { return int(pieces_.size()); }
    // The first queued statement in piece `i`, or -1 for one of the writer's own.
    int FirstOf(int i) const { return first_[size_t(i)]; }
    // Statements in piece `i` (more than one: merged rows).
    int CountOf(int i) const { return count_[size_t(i)]; }

private:
    const bool mergeRows_;
    QStringList pieces_;
    std::vector<int> first_, count_;
    QString head_; // the text before the row of the last piece, when it takes more rows
};
