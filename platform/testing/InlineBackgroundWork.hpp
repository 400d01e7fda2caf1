#pragma once

#include "platform/BackgroundWork.hpp"

namespace velantrix::testing {

// Runs each job at once, on the calling thread.
class InlineBackgroundWork final : public BackgroundWork {
  public:
    void run(Job job) override { job(); }
};

}  // namespace velantrix::testing
