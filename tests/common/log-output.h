// What the application log wrote to standard error while a piece of code
// ran: the main logger's worker prints asynchronously, so the capture waits
// for it to print everything queued (a pause) before reading, and then lets
// it run again.
#pragma once

#include "log.h"

#include <gtest/gtest.h>

#include <string>

template <typename F> std::string stderr_of(F fn) {
    testing::internal::CaptureStderr();
    fn();
    common_log_pause(common_log_main());
    common_log_set_colors(common_log_main(), false); // resumes the worker (colours stay off)
    return testing::internal::GetCapturedStderr();
}
