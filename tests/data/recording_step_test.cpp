// The recording step every scale screen shares, without a screen: bobbins go into a real side
// log through the storage thread, syncs are held or failed at the platform's write seam, and
// what the screen hears is checked against what reached the file.
#include "data/recording_step.h"

#include "config/append_log.h"
#include "data/record_storage.h"
#include "platform/write_faults.h"

#include "../support/test_support.h"

#include <QCoreApplication>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <future>
#include <memory>
#include <optional>
#include <vector>

namespace {

Currency G(int grams) {
    return Currency::FromGrams(grams);
}

// A store of one number per bobbin: the entry synced on the storage thread, the bobbin kept
// in memory once it is on record. A correction of a stored bobbin changes the memory only;
// one of a bobbin still on its way rides with the next entry, as the weight groups do it.
class TBobbinLog {
public:
    explicit TBobbinLog(const QString& path) : log_(path) { log_.Open(TLogBase::Absent()); }

    TBobbinJob Job(Currency net) {
        auto carry = carry_; // the bobbin before, corrected while on its way (if it was)
        auto mine = std::make_shared<TCarry>();
        carry_ = mine;
        TBobbinJob job;
        job.Store = [this, net, carry, mine] {
            QByteArray entry = QByteArray::number(net.Raw());
            if (carry && carry->Stored && carry->Net)
                entry.prepend("fix " + QByteArray::number(carry->Net->Raw()) + ";");
            log_.Append(entry); // throws EAppendLog, an EAppError
            mine->Stored = true;
            TStoredBobbin stored;
            stored.Index = entries_++;
            stored.Count = entries_;
            return stored;
        };
        job.Join = [this, net, mine](TStoredBobbin& stored) {
            if (!stored.RecordError.isEmpty())
                return;
            EXPECT_EQ(stored.Index, int(kept.size()));
            kept.push_back(mine->Net.value_or(net));
            mine->Index = stored.Index;
        };
        job.Correct = [this, mine](Currency corrected) {
            if (mine->Index >= 0)
                kept[size_t(mine->Index)] = corrected;
            else
                mine->Net = corrected;
        };
        return job;
    }
    std::vector<Currency> kept; // GUI thread
    std::vector<QByteArray> OnDisk() const {
        return TAppendLog::Read(log_.Path(), TLogBase::Absent()).Entries;
    }

private:
    struct TCarry {
        bool Stored = false; // storage thread
        std::optional<Currency> Net;
        int Index = -1;
    };
    TAppendLog log_;
    int entries_ = 0; // storage thread
    std::shared_ptr<TCarry> carry_;
};

struct THeard {
    uint64_t Load;
    bool OnScale;
    bool OnRecord;
    int Index;
};

class TScreen : public TRecordingScreen {
public:
    void BobbinRecorded(const TBobbinOutcome& b) override {
        heard.push_back({b.Load, b.OnScale, true, b.Stored.Index});
    }
    void BobbinNotRecorded(const TBobbinOutcome& b) override {
        heard.push_back({b.Load, b.OnScale, false, b.Stored.Index});
    }
    void TellRecordingFailure(const QString& text) override { told.push_back(text); }
    std::vector<THeard> heard;
    QStringList told;
};

const TRecordingTexts kTexts = {QStringLiteral("没有记录："), QStringLiteral("没有计数："),
                                QStringLiteral("没有排队：")};

// Holds every sync of the log until released, counting those that came.
class THeldSyncs {
public:
    THeldSyncs()
        : released_(release_.get_future().share()),
          guard_([this](const QString& path, platform::TWriteStep step) {
              if (step == platform::TWriteStep::Sync && path.endsWith(QStringLiteral("b.log"))) {
                  ++came;
                  released_.wait();
              }
              return 0;
          }) {}
    ~THeldSyncs() { Release(); }
    void Release() {
        if (!released)
            release_.set_value();
        released = true;
    }
    std::atomic<int> came{0};
    bool released = false;

private:
    std::promise<void> release_;
    std::shared_future<void> released_;
    TWriteFaultGuard guard_;
};

class RecordingStep : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir.isValid()); }
    bool Settle() {
        return QTest::qWaitFor([&] { return RecordStorage().Settled(); }, 10000);
    }

    QTemporaryDir dir;
    TBobbinLog store{dir.path() + QStringLiteral("/b.log")};
    QObject context;
    TScreen screen;
    TRecordingStep step{screen, &context, kTexts};

    void Bobbin(int grams) {
        step.NewLoad();
        step.Record([&, grams] { return store.Job(G(grams)); });
    }
};

// A run of failures is told once; the screen hears of every bobbin, only what reached the
// file is kept, and the bobbin on the scale is known not to be on record until the next one.
TEST_F(RecordingStep, EachBobbinIsHeardOnceAndARunOfFailuresIsToldOnce) {
    std::atomic<bool> failing{false};
    TWriteFaultGuard faults([&](const QString& path, platform::TWriteStep step) {
        return failing && step == platform::TWriteStep::Sync &&
                       path.endsWith(QStringLiteral("b.log"))
                   ? EIO
                   : 0;
    });
    const struct {
        int Grams;
        bool OnRecord;
        int Told; // failures told so far
    } bobbins[] = {{1810, true, 0}, {1820, false, 1}, {1830, false, 1},
                   {1840, true, 1}, {1850, false, 2}, {1860, true, 2}};
    std::vector<Currency> kept;
    for (const auto& b : bobbins) {
        SCOPED_TRACE(b.Grams);
        failing = !b.OnRecord;
        Bobbin(b.Grams);
        ASSERT_TRUE(Settle());
        ASSERT_EQ(screen.heard.size(), size_t(&b - bobbins + 1));
        const THeard& h = screen.heard.back();
        EXPECT_EQ(h.OnRecord, b.OnRecord);
        EXPECT_TRUE(h.OnScale);
        EXPECT_EQ(h.Load, step.Load());
        EXPECT_EQ(step.CurrentFailed(), !b.OnRecord);
        EXPECT_EQ(screen.told.size(), size_t(b.Told));
        if (b.OnRecord)
            kept.push_back(G(b.Grams));
    }
    EXPECT_EQ(store.kept, kept);
    ASSERT_EQ(store.OnDisk().size(), kept.size());
    for (size_t i = 0; i < kept.size(); ++i)
        EXPECT_EQ(store.OnDisk()[i], QByteArray::number(kept[i].Raw())) << i;
    ASSERT_EQ(screen.told.size(), 2);
    EXPECT_TRUE(screen.told[0].startsWith(kTexts.RecordFailed)) << screen.told[0].toStdString();
    EXPECT_TRUE(screen.told[0].contains(dir.path())) << screen.told[0].toStdString();
    EXPECT_EQ(step.InFlight(), 0);
}

// A store that cannot even make the job (its file does not open): told at once, and the
// bobbin on the scale is not on record; the next one is.
TEST_F(RecordingStep, AJobThatCannotBeMadeIsAFailedBobbinToldAtOnce) {
    step.NewLoad();
    step.Record([]() -> TBobbinJob { throw EAppError(QStringLiteral("打不开")); });
    ASSERT_EQ(screen.heard.size(), 1u);
    EXPECT_FALSE(screen.heard[0].OnRecord);
    EXPECT_TRUE(step.CurrentFailed());
    EXPECT_EQ(screen.told, QStringList{kTexts.RecordFailed + QStringLiteral("打不开")});
    EXPECT_EQ(step.InFlight(), 0);
    Bobbin(1810);
    EXPECT_FALSE(step.CurrentFailed());
    ASSERT_TRUE(Settle());
    EXPECT_EQ(store.kept, std::vector<Currency>{G(1810)});
}

// A count or a row missing for a stored bobbin is a kind of its own, each told once, and the
// bobbin is on record all the same.
TEST_F(RecordingStep, ACountOrARowMissingIsToldOnceEachAndTheBobbinIsOnRecord) {
    const struct {
        QString Count, Queue;
        QStringList NewlyTold;
    } cases[] = {
        {QStringLiteral("计数文件满"), {}, {kTexts.CountFailed + QStringLiteral("计数文件满")}},
        {QStringLiteral("计数文件满"),
         QStringLiteral("队列满"),
         {kTexts.RowNotQueued + QStringLiteral("队列满")}},
        {QStringLiteral("计数文件满"), QStringLiteral("队列满"), {}},
        {{}, QStringLiteral("队列满"), {}},
        {QStringLiteral("计数文件满"), {}, {kTexts.CountFailed + QStringLiteral("计数文件满")}},
    };
    QStringList told;
    for (const auto& c : cases) {
        step.NewLoad();
        step.Record([&] {
            TBobbinJob job;
            job.Store = [count = c.Count, queue = c.Queue] {
                TStoredBobbin s;
                s.Index = 0;
                s.CountError = count;
                s.QueueError = queue;
                return s;
            };
            return job;
        });
        ASSERT_TRUE(Settle());
        told += c.NewlyTold;
        EXPECT_EQ(screen.told, told) << &c - cases;
        EXPECT_TRUE(screen.heard.back().OnRecord);
        EXPECT_FALSE(step.CurrentFailed());
    }
}

// While the disk holds the syncs, bobbins are handed over and corrected without waiting; each
// is heard in order, the first no longer on the scale, and a bobbin that settled again on its
// way follows to its last weight, in memory and on the disk.
TEST_F(RecordingStep, BobbinsInFlightAreHeardInOrderAndFollowTheirLastWeight) {
    THeldSyncs held;
    Bobbin(1810);
    step.Resettled(G(1811)); // on its way
    step.Resettled(G(1812));
    Bobbin(1820); // carries the first one's correction
    step.Resettled(G(1822));
    EXPECT_EQ(step.InFlight(), 2);
    EXPECT_TRUE(screen.heard.empty());
    ASSERT_TRUE(QTest::qWaitFor([&] { return held.came == 1; }));
    held.Release();
    ASSERT_TRUE(Settle());
    ASSERT_EQ(screen.heard.size(), 2u);
    EXPECT_EQ(screen.heard[0].Load, 1u);
    EXPECT_FALSE(screen.heard[0].OnScale);
    EXPECT_EQ(screen.heard[1].Load, 2u);
    EXPECT_TRUE(screen.heard[1].OnScale);
    EXPECT_EQ(store.kept, (std::vector<Currency>{G(1812), G(1822)}));
    EXPECT_EQ(store.OnDisk(),
              (std::vector<QByteArray>{QByteArray::number(G(1810).Raw()),
                                       "fix " + QByteArray::number(G(1812).Raw()) + ";" +
                                           QByteArray::number(G(1820).Raw())}));
    // Stored and still on the scale: corrected in memory at once.
    step.Resettled(G(1823));
    EXPECT_EQ(store.kept.back(), G(1823));
    // A new load: the record stays as it is.
    step.NewLoad();
    step.Resettled(G(900));
    EXPECT_EQ(store.kept.back(), G(1823));
}

// A bobbin that could not be stored is corrected nowhere, and its correction does not ride
// with the next bobbin.
TEST_F(RecordingStep, AFailedBobbinIsNotCorrected) {
    TWriteFaultGuard faults(
        FailWrites(QStringLiteral("b.log"), platform::TWriteStep::Sync, EIO, 1));
    Bobbin(1810);
    step.Resettled(G(1815));
    Bobbin(1820);
    ASSERT_TRUE(Settle());
    EXPECT_EQ(store.kept, std::vector<Currency>{G(1820)});
    EXPECT_EQ(store.OnDisk(), std::vector<QByteArray>{QByteArray::number(G(1820).Raw())});
    EXPECT_EQ(screen.told.size(), 1);
}

// A screen closed while its bobbin is on the disk's way hears nothing; the bobbin is on the
// disk all the same.
TEST_F(RecordingStep, AClosedScreenHearsNothing) {
    auto closing = std::make_unique<QObject>();
    TScreen gone;
    {
        THeldSyncs held;
        TRecordingStep shortLived(gone, closing.get(), kTexts);
        shortLived.NewLoad();
        shortLived.Record([&] { return store.Job(G(1810)); });
        ASSERT_TRUE(QTest::qWaitFor([&] { return held.came == 1; }));
        closing.reset();
        held.Release();
        ASSERT_TRUE(Settle());
    }
    EXPECT_TRUE(gone.heard.empty());
    EXPECT_EQ(store.OnDisk().size(), 1u);
}

} // namespace
