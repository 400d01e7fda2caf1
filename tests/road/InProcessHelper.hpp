#pragma once

#include <memory>
#include <string>
#include <thread>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "VelantrixHelper/HelperProgram.hpp"

namespace velantrix::testing {

// The helper's code on a thread of this process, so that its delays can be short; the locks it
// takes are then this process's.
class InProcessHelper {
  public:
    // The helper's delays, in seconds.
    struct Delays {
        double deadMan = HelperListenerDelegate::kDeadManDelaySeconds;
        double silence = HelperListenerDelegate::kSilenceLimitSeconds;
        double grace = HelperListenerDelegate::kHandOverGraceSeconds;
    };

    InProcessHelper(const std::string& socket, Delays delays);
    ~InProcessHelper();
    InProcessHelper(const InProcessHelper&) = delete;
    InProcessHelper& operator=(const InProcessHelper&) = delete;

  private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
    std::unique_ptr<HelperProgram> program_;
    std::thread loop_;
};

}  // namespace velantrix::testing
