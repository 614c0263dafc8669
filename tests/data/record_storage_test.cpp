#include "data/record_storage.h"

#include "platform/app_error.h"

#include <QCoreApplication>
#include <QObject>
#include <QTest>

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <optional>

namespace {

// The screen hears of its store on its own thread, errors in the program's words; a screen
// closed while its bobbin is being stored hears nothing, and nothing touches it.
TEST(RecordStorage, TheOutcomeReachesALiveContextAndNeverADeletedOne) {
    TRecordStorage storage;
    for (const bool deleteFirst : {false, true}) {
        SCOPED_TRACE(deleteFirst);
        auto context = std::make_unique<QObject>();
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        std::optional<QString> heard;
        storage.Post(
            [released] {
                released.wait();
                throw EAppError(QStringLiteral("磁盘已满"));
            },
            context.get(), [&](const QString& error) { heard = error; });
        if (deleteFirst)
            context.reset();
        release.set_value();
        storage.Flush();
        ASSERT_TRUE(QTest::qWaitFor([&] { return storage.Settled(); }));
        if (deleteFirst) {
            EXPECT_FALSE(heard.has_value());
        } else {
            ASSERT_TRUE(heard.has_value());
            EXPECT_EQ(*heard, QStringLiteral("磁盘已满"));
        }
    }
}

} // namespace
