// A weighing frame's scale on a pseudo-terminal: frames written there reach the frame through
// its scale source, as they do at work (decoder and tracking on the reader thread, queued).
#pragma once

#include "data/record_storage.h"
#include "frames/fra_function_base.h"
#include "scale/scale_frame.h"

#include "../scale/pty_support.h"

#include <gtest/gtest.h>

#include <QByteArray>

#include <memory>

// One frame of `tenths` of a gram (or of a pound) on `frame`'s line, opened on a new
// pseudo-terminal at the first call; returns once the frame's source has delivered it and
// a record it made is stored and shown.
inline void WriteScaleFrame(TfraWeighingFunction* frame, std::unique_ptr<TPty>& scale,
                            int64_t tenths, bool scaleStable, bool pounds = false) {
    if (!scale) {
        scale = std::make_unique<TPty>();
        // The guard has tests of its own; here it would only race the test's pace.
        frame->SetCommGuardInterval(24 * 3600 * 1000);
        TCommParams params;
        params.Port = scale->SlavePath();
        ASSERT_TRUE(frame->ScaleSource()->Open(params));
    }
    auto bcd = [](int64_t v) {
        return char(((v / 10) << 4) | (v % 10));
    };
    const char bytes[SCALE_FRAME_SIZE] = {
        char(SCALE_SYNC),          char(0x02 | (scaleStable ? 0x40 : 0)),
        bcd(tenths % 100),         bcd(tenths / 100 % 100),
        bcd(tenths / 10000 % 100), char(pounds ? 1 : 0)};
    const int64_t before = frame->ScaleSource()->Delivered();
    scale->Write(QByteArray(bytes, SCALE_FRAME_SIZE));
    ASSERT_TRUE(WaitUntil(
        [&] { return frame->ScaleSource()->Delivered() > before && RecordStorage().Settled(); }));
}
